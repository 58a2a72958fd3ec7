// A relay between a downloader and a real server that records each request
// and can break a connection after a given number of bytes behind the first
// answer head: the server's own answers, cut where a test wants them cut.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_http_server.h"

namespace httptest {

// Accepts connections on a local port, opens one to the upstream server for each, and passes bytes
// both ways while noting request heads. A single background thread does this from construction to
// destruction and serves one connection at a time, so a second client waits until the first relay
// ends. The test reads the requests under a lock and the connection count as an atomic while that
// thread runs.
class CuttingProxy {
 public:
  // `cut(connection)`: body bytes after which that connection breaks; -1 never.
  CuttingProxy(uint16_t upstream, std::function<long(int)> cut) : upstream_(upstream), cut_(std::move(cut)) {
    // The thread uses the listener, lock and flags at once, so it is started only after the
    // members have been initialised.
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingProxy() {
    // The flag must be set before the join, or Run would never end; the join keeps the members
    // alive until the thread is done with them.
    stop_ = true;
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      // The bounded wait lets the loop look at stop_ even when no client comes.
      if (!listener_.HasPending(20)) continue;
      nettest::RawSocket client = listener_.Accept();
      // Numbers start at 0 and are used up even when the upstream connection fails.
      const int connection = connections_++;
      nettest::RawSocket server(os::OpenTcpSocket(os::FamilyInet()));
      if (os::ConnectSocket(server.get(), nettest::Loopback(upstream_)) != 0) continue;
      Relay(connection, client, server);
    }
  }

  void Relay(int connection, nettest::RawSocket& client, nettest::RawSocket& server) {
    const long cut = cut_(connection);
    std::string request_bytes, answer_head;
    bool head_done = false;
    long body = 0;
    char chunk[65536];
    while (!stop_) {
      const os::WaitTime wait{0, 1000};
      bool moved = false;
      if (os::WaitReadable(client.get(), &wait) == 1) {
        const int n = os::SocketRecv(client.get(), chunk, sizeof(chunk));
        if (n <= 0) return;
        request_bytes.append(chunk, static_cast<size_t>(n));
        size_t end;
        // A head may arrive in pieces, or several in one piece, so bytes collect until a blank
        // line ends one. Requests are expected to have no body.
        while ((end = request_bytes.find("\r\n\r\n")) != std::string::npos) {
          std::lock_guard<std::mutex> guard(lock_);
          requests_.push_back({connection, request_bytes.substr(0, end + 4)});
          request_bytes.erase(0, end + 4);
        }
        // Sent on after recording, so a client that has its answer will find the request in the
        // list.
        if (!server.SendAll(std::string(chunk, static_cast<size_t>(n)))) return;
        moved = true;
      }
      if (os::WaitReadable(server.get(), &wait) == 1) {
        const int n = os::SocketRecv(server.get(), chunk, sizeof(chunk));
        if (n <= 0) return;
        std::string piece(chunk, static_cast<size_t>(n));
        if (!head_done) {
          answer_head += piece;
          const size_t end = answer_head.find("\r\n\r\n");
          if (end != std::string::npos) {
            head_done = true;
            // Body bytes that came along with the end of the head count too: 1000 bytes with a
            // 200-byte head leave 800.
            body = static_cast<long>(answer_head.size() - end - 4);
            if (cut >= 0 && body >= cut) {
              client.SendAll(answer_head.substr(0, end + 4 + static_cast<size_t>(cut)));
              return;
            }
          }
        } else {
          body += n;
          if (cut >= 0 && body >= cut) {
            // Only the part up to the cut is sent: with a cut at 1000, 900 bytes passed and a
            // piece of 400, body is 1300 and the last 300 are dropped.
            client.SendAll(piece.substr(0, piece.size() - static_cast<size_t>(body - cut)));
            return;
          }
        }
        if (!client.SendAll(piece)) return;
        moved = true;
      }
      (void)moved;
    }
  }

  uint16_t upstream_;
  std::function<long(int)> cut_;
  nettest::Listener listener_;
  std::mutex lock_;
  std::vector<SeenRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace httptest
