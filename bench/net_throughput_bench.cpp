// Framed send/receive throughput over a loopback TCP connection, against raw
// socket transfers of the same payload on the same machine in the same run.
//
//   build/native-release/bench/net_throughput_bench
//
// BM_Raw is plain sockets (send loop against a recv loop in 64 KiB reads),
// BM_RawStream the library's raw transfers (SendRawData, RecvRawData).
// Payloads of 1 KiB and 1 MiB; framed packets plain (compress mode 0), Snappy
// (3) and LZO (2). Below 65,528 bytes nothing is compressed, so the 1 KiB
// framed cases differ only by their header. The data is text-like (a small
// alphabet with some randomness), so both compressors find something to do.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/kg_buffer.h"
#include "net/kg_socket_stream.h"
#include "os/socket.h"

namespace {

std::string Payload(size_t n) {
  static const char kAlphabet[] = "etaoin shrdlu,.\n";
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = kAlphabet[x & 15];
  }
  return s;
}

struct Connection {
  os::SocketHandle client = os::kNoSocket;
  os::SocketHandle server = os::kNoSocket;
};

Connection Connect() {
  os::NetStartup();
  uint16_t port = 0;
  os::SocketHandle listener = os::ListenLoopback(&port);
  Connection c;
  c.client = os::OpenTcpSocket(os::FamilyInet());
  os::ConnectSocket(c.client, os::MakeSockAddr(os::LoopbackAddress(port)));
  c.server = os::AcceptConnection(listener);
  os::CloseSocket(listener);
  return c;
}

constexpr uint32_t kMaxPacket = 8u << 20;

void BM_Framed(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  Connection c = Connect();
  KG_ComPtr<KG_SocketStream> sender(new KG_SocketStream(c.client, os::SockAddrRecord{}));
  KG_ComPtr<KG_SocketStream> receiver(new KG_SocketStream(c.server, os::SockAddrRecord{}));
  sender->SetCompressMode(mode);
  sender->SetMaxProtocolSize(kMaxPacket);
  receiver->SetMaxProtocolSize(kMaxPacket);

  const std::string payload = Payload(size);
  KG_ComPtr<IKG_Buffer> buffer(CreateBuffer(static_cast<uint32_t>(size)));
  std::memcpy(buffer->GetData(), payload.data(), size);

  std::atomic<int64_t> received{0};
  std::atomic<bool> failed{false};
  std::thread drain([&] {
    for (;;) {
      KG_ComPtr<IKG_Buffer> got;
      if (receiver->Recv(got.Receive()) != 1) return;  // the sender closed
      if (got->GetSize() != size) failed = true;
      ++received;
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    if (sender->Send(buffer.Get()) != 1) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (received.load() < sent && !failed) std::this_thread::yield();
  sender.Reset();  // closing ends the drain thread
  drain.join();
  if (failed) state.SkipWithError("wrong packet size");
  state.SetBytesProcessed(sent * static_cast<int64_t>(size));
}

void BM_Raw(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Connection c = Connect();
  KG_ComPtr<KG_SocketStream> sender(new KG_SocketStream(c.client, os::SockAddrRecord{}));
  const std::string payload = Payload(size);
  KG_ComPtr<IKG_Buffer> buffer(CreateBuffer(static_cast<uint32_t>(size)));
  std::memcpy(buffer->GetData(), payload.data(), size);

  std::atomic<int64_t> receivedBytes{0};
  std::thread drain([&] {
    // Reads what the sender sends until it closes, as a raw client would.
    std::vector<char> chunk(size < 65536 ? 65536 : size);
    for (;;) {
      int n = os::SocketRecv(c.server, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) return;
      receivedBytes += n;
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    if (sender->SendRawData(buffer.Get()) != 1) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (receivedBytes.load() < sent * static_cast<int64_t>(size)) std::this_thread::yield();
  sender.Reset();
  drain.join();
  os::CloseSocket(c.server);
  state.SetBytesProcessed(sent * static_cast<int64_t>(size));
}

// The library's own raw path: SendRawData against RecvRawData (4 KiB reads).
void BM_RawStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Connection c = Connect();
  KG_ComPtr<KG_SocketStream> sender(new KG_SocketStream(c.client, os::SockAddrRecord{}));
  KG_ComPtr<KG_SocketStream> receiver(new KG_SocketStream(c.server, os::SockAddrRecord{}));
  const std::string payload = Payload(size);
  KG_ComPtr<IKG_Buffer> buffer(CreateBuffer(static_cast<uint32_t>(size)));
  std::memcpy(buffer->GetData(), payload.data(), size);

  std::atomic<int64_t> receivedBytes{0};
  // A short time-out hands out partly filled 4 KiB buffers at the end.
  const KG_TimeVal wait = {0, 10000};
  receiver->SetTimeout(&wait);
  std::thread drain([&] {
    for (;;) {
      KG_ComPtr<IKG_Buffer> got;
      const int result = receiver->RecvRawData(got.Receive());
      if (result == -1) return;  // the sender closed
      if (result == 1) receivedBytes += got->GetSize();
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    if (sender->SendRawData(buffer.Get()) != 1) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (receivedBytes.load() < sent * static_cast<int64_t>(size)) std::this_thread::yield();
  sender.Reset();
  drain.join();
  state.SetBytesProcessed(sent * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(BM_RawStream)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Raw)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Framed)
    ->ArgNames({"size", "mode"})
    ->Args({1024, 0})
    ->Args({1024, 3})
    ->Args({1024, 2})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 3})
    ->Args({1 << 20, 2})
    ->UseRealTime();

BENCHMARK_MAIN();
