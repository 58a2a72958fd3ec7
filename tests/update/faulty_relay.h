// A relay on 127.0.0.1 between the engine's downloaders and a real server,
// one thread per connection, that does to each connection what the test
// says: pass it, cut it after some bytes from the server, stall it for a
// while, or reset it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "os/socket.h"

namespace enginetest {

struct RelayFault {
  enum Kind { kPass, kCut, kStall, kReset } kind = kPass;
  long after = 0;    // bytes from the server before the fault
  int stall_ms = 0;  // how long a stall lasts
};

class FaultyRelay {
 public:
  FaultyRelay(uint16_t upstream, std::function<RelayFault(int connection)> fault)
      : upstream_(upstream), fault_(std::move(fault)) {
    listener_ = os::ListenLoopback(&port_);
    accept_ = std::thread([this] { Accept(); });
  }
  ~FaultyRelay() {
    stop_ = true;
    accept_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (std::thread& t : relays_) t.join();
    os::CloseSocket(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int faults() const { return faults_; }

 private:
  void Accept() {
    const os::WaitTime tick{0, 20000};
    while (!stop_) {
      if (os::WaitReadable(listener_, &tick) != 1) continue;
      os::SocketHandle client = os::AcceptConnection(listener_);
      if (client == os::kNoSocket) continue;
      const RelayFault fault = fault_(connections_++);
      std::lock_guard<std::mutex> guard(lock_);
      relays_.emplace_back([this, client, fault] { Relay(client, fault); });
    }
  }

  void Relay(os::SocketHandle client, RelayFault fault) {
    os::SocketHandle server = testutil::ConnectLoopback(upstream_);
    long from_server = 0;
    bool faulted = false;
    const os::WaitTime tick{0, 2000};
    char chunk[16384];
    while (!stop_ && server != os::kNoSocket) {
      bool moved = false;
      if (os::WaitReadable(client, &tick) == 1) {
        const int n = os::SocketRecv(client, chunk, sizeof(chunk));
        if (n <= 0 || !SendAll(server, chunk, n)) break;
        moved = true;
      }
      if (os::WaitReadable(server, &tick) == 1) {
        int n = os::SocketRecv(server, chunk, sizeof(chunk));
        if (n <= 0) break;
        if (!faulted && fault.kind != RelayFault::kPass && from_server + n > fault.after) {
          faulted = true;
          ++faults_;
          const int before = static_cast<int>(fault.after - from_server);
          if (before > 0 && !SendAll(client, chunk, before)) break;
          if (fault.kind == RelayFault::kCut) break;
          if (fault.kind == RelayFault::kReset) {
            os::CloseSocketAbortive(client);
            client = os::kNoSocket;
            break;
          }
          // A stall: nothing moves for a while, then the rest follows.
          for (int waited = 0; waited < fault.stall_ms && !stop_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!SendAll(client, chunk + before, n - before)) break;
          from_server += n;
          continue;
        }
        from_server += n;
        if (!SendAll(client, chunk, n)) break;
        moved = true;
      }
      (void)moved;
    }
    if (client != os::kNoSocket) os::CloseSocket(client);
    if (server != os::kNoSocket) os::CloseSocket(server);
  }

  static bool SendAll(os::SocketHandle s, const char* data, int length) {
    int done = 0;
    while (done < length) {
      const int n = os::SocketSend(s, data + done, length - done);
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }

  uint16_t upstream_;
  std::function<RelayFault(int)> fault_;
  os::SocketHandle listener_ = os::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> faults_{0};
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::thread accept_;
};

}  // namespace enginetest
