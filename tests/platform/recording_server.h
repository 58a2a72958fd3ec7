// An HTTP server on 127.0.0.1 for the statistics reports: it records every
// request and answers it, or, when silent, never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/socket.h"

namespace testutil {

class RecordingServer {
 public:
  // The port is known and all members are initialised before the thread starts, so port() needs no
  // lock and Run can use stop_ and lock_ at once.
  explicit RecordingServer(bool silent = false) : silent_(silent) {
    os::NetStartup();
    listener_ = os::ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingServer() {
    // Run uses the listener until it sees stop_, so the thread is joined before the socket is
    // closed.
    stop_ = true;
    thread_.join();
    os::CloseSocket(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  // Counts accepted connections, including those that never send a request.
  int connections() const { return connections_; }
  // Waits (bounded) until `n` requests arrived.
  bool WaitFor(size_t n) {
    // 2000 rounds of 10 ms: gives up after about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void Run() {
    // Non-blocking, so that a client gone between the wait and the accept cannot hold the thread;
    // the short wait below lets the loop look at stop_ again.
    os::SetNonBlocking(listener_, true);
    while (!stop_) {
      os::WaitTime wait{0, 20000};
      if (os::WaitReadable(listener_, &wait) <= 0) continue;
      os::SocketHandle s = os::AcceptConnection(listener_);
      if (s == os::kNoSocket) continue;
      ++connections_;
      // On Windows an accepted socket takes over the listener's non-blocking mode.
      os::SetNonBlocking(s, false);
      std::string request = ReadRequest(s);
      {
        // Recorded before the answer is sent, so a client that has its answer can rely on the
        // request being in the list.
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
      }
      if (silent_) {
        // Hold the connection open without a word until the test ends.
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        os::SocketSend(s, answer, sizeof(answer) - 1);
      }
      os::CloseSocket(s);
    }
  }
  static std::string ReadRequest(os::SocketHandle s) {
    std::string data;
    char buf[4096];
    // Collects pieces until the body is complete; the limits on rounds and on each wait end a
    // request that never completes.
    for (int i = 0; i < 1000; ++i) {
      os::WaitTime wait{5, 0};
      if (os::WaitReadable(s, &wait) <= 0) break;
      int n = os::SocketRecv(s, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t head = data.find("\r\n\r\n");
      size_t cl = data.find("Content-Length:");
      // Complete means headers, blank line and body: for "Content-Length:6" the total must reach
      // head + 4 + 6. The 15 skips the header's name and colon, and stoul stops at the line's end.
      if (head != std::string::npos && cl != std::string::npos &&
          data.size() >= head + 4 + std::stoul(data.substr(cl + 15))) {
        break;
      }
    }
    return data;
  }

  bool silent_;
  os::SocketHandle listener_ = os::kNoSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// The body of a recorded request.
inline std::string RequestBody(const std::string& request) {
  size_t head = request.find("\r\n\r\n");
  return head == std::string::npos ? "" : request.substr(head + 4);
}

}  // namespace testutil
