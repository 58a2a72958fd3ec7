// A misbehaving-on-purpose HTTP peer on 127.0.0.1 for downloader tests: it
// reads each request head, records it with the number of its connection, and
// lets the test's handler answer (or not). One connection at a time, on a
// thread of its own; every wait is bounded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"

namespace httptest {

struct SeenRequest {
  int connection;
  std::string text;
};

class ScriptedHttpServer {
 public:
  // Called per request with its index (from 0) and text; returns whether the
  // connection stays open for another request.
  using Handler = std::function<bool(int index, const std::string& request, nettest::RawSocket& peer)>;

  explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedHttpServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      if (!listener_.HasPending(20)) continue;
      nettest::RawSocket peer = listener_.Accept();
      const int connection = connections_++;
      std::string pending;
      bool open = true;
      while (open && !stop_) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos && !stop_) {
          const os::WaitTime wait{0, 20000};
          if (os::WaitReadable(peer.get(), &wait) != 1) continue;
          char chunk[4096];
          const int n = os::SocketRecv(peer.get(), chunk, sizeof(chunk));
          if (n <= 0) {
            open = false;  // closed by the client
            break;
          }
          pending.append(chunk, static_cast<size_t>(n));
        }
        if (!open || stop_) break;
        std::string request = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        int index;
        {
          std::lock_guard<std::mutex> guard(lock_);
          index = static_cast<int>(requests_.size());
          requests_.push_back({connection, request});
        }
        open = handler_(index, request, peer);
      }
    }
  }

  Handler handler_;
  nettest::Listener listener_;
  std::mutex lock_;
  std::vector<SeenRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "HTTP/1.1 <status>" with the given header lines and body.
inline std::string Answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace httptest
