// Loopback peers for the network library's tests: connected socket pairs,
// raw byte helpers, a capturing KGLog sink and bounded polling.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net/kg_buffer.h"
#include "net/kg_socket_stream.h"
#include "net/kglog.h"
#include "os/clock.h"
#include "os/socket.h"

namespace nettest {

inline std::string Bytes(IKG_Buffer* b) { return std::string(static_cast<const char*>(b->GetData()), b->GetSize()); }

inline KG_ComPtr<IKG_Buffer> MakeBuffer(const std::string& bytes) {
  KG_ComPtr<IKG_Buffer> b(CreateBuffer(static_cast<uint32_t>(bytes.size())));
  if (b) std::memcpy(b->GetData(), bytes.data(), bytes.size());
  return b;
}

// Data that Snappy and LZO shrink well, and data they cannot shrink.
inline std::string Compressible(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("framed packets "[i % 15]);
  return s;
}
inline std::string Incompressible(size_t n, uint32_t seed = 12345) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Owns a raw socket; closes it (gracefully) at the end.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(os::SocketHandle s) : s_(s) {}
  RawSocket(RawSocket&& o) noexcept : s_(o.s_) { o.s_ = os::kNoSocket; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    Close();
    s_ = o.s_;
    o.s_ = os::kNoSocket;
    return *this;
  }
  ~RawSocket() { Close(); }
  void Close() {
    os::CloseSocket(s_);
    s_ = os::kNoSocket;
  }
  os::SocketHandle get() const { return s_; }
  os::SocketHandle release() {
    os::SocketHandle s = s_;
    s_ = os::kNoSocket;
    return s;
  }

  bool SendAll(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      int n = os::SocketSend(s_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes, waiting at most 10 seconds for each piece.
  std::string RecvExactly(size_t n) const {
    std::string out(n, '\0');
    size_t done = 0;
    const os::WaitTime wait{10, 0};
    while (done < n) {
      if (os::WaitReadable(s_, &wait) != 1) break;
      int got = os::SocketRecv(s_, &out[done], static_cast<int>(n - done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
  }
  // Whatever arrives within `ms` milliseconds (until the peer closes).
  std::string RecvFor(int ms) const {
    std::string out;
    char chunk[4096];
    const os::WaitTime wait{0, static_cast<long>(ms) * 1000};
    while (os::WaitReadable(s_, &wait) == 1) {
      int got = os::SocketRecv(s_, chunk, sizeof(chunk));
      if (got <= 0) break;
      out.append(chunk, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  os::SocketHandle s_ = os::kNoSocket;
};

class Listener {
 public:
  explicit Listener(int family = os::FamilyInet()) { s_ = RawSocket(os::ListenLoopback(&port_, family)); }
  uint16_t port() const { return port_; }
  bool ok() const { return s_.get() != os::kNoSocket; }
  // Waits up to 10 seconds for a connection.
  RawSocket Accept() const {
    const os::WaitTime wait{10, 0};
    if (os::WaitReadable(s_.get(), &wait) != 1) return RawSocket();
    return RawSocket(os::AcceptConnection(s_.get()));
  }
  // Whether a connection is waiting to be accepted within `ms` milliseconds.
  bool HasPending(int ms) const {
    const os::WaitTime wait{0, static_cast<long>(ms) * 1000};
    return os::WaitReadable(s_.get(), &wait) == 1;
  }
  void Close() { s_.Close(); }

 private:
  RawSocket s_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: connects are refused.
inline uint16_t RefusedPort() {
  Listener l;
  return l.port();
}

using testutil::Loopback;

// A connected pair: a client socket and the accepted peer.
struct SocketPair {
  RawSocket client;
  RawSocket peer;
};
inline SocketPair MakePair() {
  Listener l;
  SocketPair pair;
  RawSocket c(os::OpenTcpSocket(os::FamilyInet()));
  if (os::ConnectSocket(c.get(), Loopback(l.port())) != 0) return pair;
  pair.peer = l.Accept();
  pair.client = std::move(c);
  return pair;
}

// A stream over the client end of a fresh pair; `peer` gets the other end.
template <class Stream = KG_SocketStream>
KG_ComPtr<Stream> MakeStream(RawSocket* peer) {
  SocketPair pair = MakePair();
  *peer = std::move(pair.peer);
  auto* stream = new Stream(pair.client.release(), Loopback(0));
  return KG_ComPtr<Stream>(stream);
}

// Collects KGLog lines while alive.
class LogCapture : public IKGLogSink {
 public:
  LogCapture() { KGLogInit(KGLOG_PARAM{}, this); }
  ~LogCapture() { KGLogUnInit(); }
  void WriteLine(const char* line) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(line);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Calls `step` until it returns something other than `pending`, at most
// for `ms` milliseconds; returns the last result.
template <class F>
int PollWhile(int pending, F step, int ms = 10000) {
  const uint32_t start = os::TickCount();
  int result = step();
  while (result == pending && os::TickCount() - start < static_cast<uint32_t>(ms)) {
    os::SleepMilliseconds(2);
    result = step();
  }
  return result;
}

class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(os::NetStartup()); }
};

}  // namespace nettest
