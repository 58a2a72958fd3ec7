// The reference update server: answers the loader's product queries for the
// products of one or more publish directories.
//
//   update-server CONFIG
//
// One thread, non-blocking sockets and poll(); many clients at once. Every
// malformed, oversized or stalled request costs its sender the connection,
// never the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "catalog.h"
#include "update/update_protocol.h"

namespace {

constexpr size_t kMaxClients = 4096;
constexpr int kIdleSeconds = 30;
// A query's total length is a 16-bit number; anything beyond is not a query.
constexpr size_t kMaxInput = 0x10000;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Client {
  int fd = -1;
  std::string peer;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t sent = 0;
  time_t last_activity = 0;
  bool answered = false;
};

void Log(const std::string& message) {
  time_t now = time(nullptr);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", localtime(&now));
  std::fprintf(stdout, "%s %s\n", stamp, message.c_str());
  std::fflush(stdout);
}

int Listen(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 512) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrived; false when the client is to be dropped.
bool ReadInput(Client& c, Catalog& catalog) {
  uint8_t buffer[4096];
  bool peer_closed = false;
  for (;;) {
    ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      if (c.answered) continue;  // anything after the query is ignored
      if (c.in.size() + static_cast<size_t>(n) > kMaxInput) {
        Log(c.peer + ": oversized request, closing");
        return false;
      }
      c.in.insert(c.in.end(), buffer, buffer + n);
      c.last_activity = time(nullptr);
      continue;
    }
    if (n == 0) {  // the peer closed its side; an answer may still go out
      peer_closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  if (c.answered) return !peer_closed || c.sent < c.out.size();

  std::string product;
  size_t consumed = 0;
  switch (UpdateProtocol::DecodeQuery(c.in.data(), c.in.size(), product, consumed)) {
    case UpdateProtocol::Decode::kNeedMore: return !peer_closed;
    case UpdateProtocol::Decode::kMalformed: Log(c.peer + ": malformed request, closing"); return false;
    case UpdateProtocol::Decode::kDone: break;
  }
  UpdateProtocol::ProductInfo info;
  if (!catalog.Lookup(product, info)) {
    Log(c.peer + ": query for unknown or unpublished product \"" + product + "\", closing");
    return false;
  }
  if (!UpdateProtocol::EncodeResponse(product, info, c.out)) {
    Log(c.peer + ": answer for \"" + product + "\" does not fit the protocol, closing");
    return false;
  }
  c.answered = true;
  Log(c.peer + ": query \"" + product + "\" answered: version " + std::to_string(info.version) + ", size " +
      std::to_string(info.package_size) + ", " + std::to_string(info.base_urls.size()) + " base URLs");
  return true;
}

// Sends what is pending; false when the client is done or broken.
bool WriteOutput(Client& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.last_activity = time(nullptr);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return !c.answered;  // the whole answer is out: done
}

std::string PeerName(const sockaddr_in& sin) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
    return 2;
  }
  Catalog catalog;
  std::string error;
  if (!catalog.Load(argv[1], error)) {
    std::fprintf(stderr, "update-server: %s\n", error.c_str());
    return 1;
  }
  int listener = Listen(catalog.listen_address(), catalog.listen_port());
  if (listener < 0) {
    std::fprintf(stderr, "update-server: cannot listen on %s:%u: %s\n", catalog.listen_address().c_str(),
                 catalog.listen_port(), std::strerror(errno));
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  Log("listening on " + catalog.listen_address() + ":" + std::to_string(catalog.listen_port()));

  std::vector<Client> clients;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const Client& c : clients) {
      short events = POLLIN;
      if (c.sent < c.out.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in sin{};
        socklen_t length = sizeof(sin);
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&sin), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients.size() >= kMaxClients) {
          close(fd);
          continue;
        }
        Client c;
        c.fd = fd;
        c.peer = PeerName(sin);
        c.last_activity = time(nullptr);
        clients.push_back(std::move(c));
      }
    }

    time_t now = time(nullptr);
    std::vector<Client> alive;
    alive.reserve(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      short revents = i + 1 < fds.size() && fds[i + 1].fd == c.fd ? fds[i + 1].revents : 0;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) keep = ReadInput(c, catalog);
      if (keep && c.sent < c.out.size()) keep = WriteOutput(c);
      if (keep && c.answered && c.sent >= c.out.size()) keep = false;  // answer delivered
      if (keep && now - c.last_activity > kIdleSeconds) {
        Log(c.peer + ": idle, closing");
        keep = false;
      }
      if (keep) {
        alive.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients.swap(alive);
  }
  for (Client& c : clients) close(c.fd);
  close(listener);
  Log("stopped");
  return 0;
}
