// The reference update server: answers the loader's product queries for the
// products of one or more publish directories, with staged rollouts.
//
//   update-server CONFIG          serve; SIGHUP rereads CONFIG
//   update-server --check CONFIG  validate CONFIG and print what it announces
//     [--player ADDRESS]          and what one player is told
//
// One thread, non-blocking sockets and poll(); many clients at once. Every
// malformed, oversized or stalled request costs its sender the connection,
// never the server. A reload swaps the catalog between two rounds of the
// loop: connections in flight are kept and answered from the new one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "releases.h"
#include "update/update_protocol.h"

namespace {

constexpr int kIdleSeconds = 30;
// A query's total length is a 16-bit number; anything beyond is not a query.
constexpr size_t kMaxInput = 0x10000;
// Descriptors the server needs besides its clients.
constexpr size_t kSpareDescriptors = 32;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
void OnStop(int) { g_stop = 1; }
void OnReload(int) { g_reload = 1; }

struct Client {
  int fd = -1;
  uint32_t address = 0;  // host byte order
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
  // The kernel caps the backlog at net.core.somaxconn.
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 65535) != 0) {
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
  if (!catalog.Lookup(product, c.address, info)) {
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

// One line per product: what it announces to whom.
std::vector<std::string> DescribePlans(Catalog& catalog) {
  std::vector<std::string> lines;
  for (const auto& [name, entry] : catalog.products()) {
    std::string line = name + ": ";
    if (entry.announce == 0) {
      uint32_t newest = catalog.NewestRelease(name);
      line += newest == 0 ? "nothing published yet (follows the newest release)"
                          : "release " + std::to_string(newest) + " to everyone (follows the newest release)";
    } else if (entry.rollout == 0) {
      line += "release " + std::to_string(entry.announce) + " to everyone";
    } else {
      line += "release " + std::to_string(entry.rollout) + " to " + Rollout::FormatPercent(entry.served_hundredths) +
              " % of players, release " + std::to_string(entry.announce) + " to the others";
      if (entry.halt) line += " (halted)";
    }
    if (entry.spread) line += "; base URLs spread";
    lines.push_back(line + "; from " + entry.directory);
  }
  return lines;
}

// Loads a catalog with its halts; `serving` is the catalog in force, if any.
std::unique_ptr<Catalog> LoadCatalog(const std::string& path, const Catalog* serving, bool keep_halts,
                                     std::vector<std::string>& notes, std::string& error) {
  auto catalog = std::make_unique<Catalog>();
  HaltState stored, next;
  if (!catalog->Load(path, error) || !ReadHaltState(catalog->state_path(), stored, error)) return nullptr;
  catalog->ApplyHalts(stored, serving, next, notes);
  if (keep_halts && next != stored) {
    std::string write_error;
    // The halt holds in this process either way; only a restart could lose it.
    if (!WriteHaltState(catalog->state_path(), next, write_error)) notes.push_back("error: " + write_error);
  }
  return catalog;
}

// Per product, what one player (an IPv4 address) is told and its bucket.
void DescribePlayer(Catalog& catalog, const std::string& player, uint32_t address) {
  for (const auto& [name, entry] : catalog.products()) {
    UpdateProtocol::ProductInfo info;
    if (!catalog.Lookup(name, address, info)) continue;
    std::printf("%s, player %s (bucket %u of %u): release %u, first base URL %s\n", name.c_str(), player.c_str(),
                Rollout::Bucket(address, name), Rollout::kBuckets, info.version, info.base_urls.front().url.c_str());
  }
}

int Check(const std::string& path, const std::string& player) {
  std::vector<std::string> notes;
  std::string error;
  std::unique_ptr<Catalog> catalog = LoadCatalog(path, nullptr, false, notes, error);
  if (!catalog) {
    std::fprintf(stderr, "update-server: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  int status = 0;
  // Pinned releases were checked by the load; a product that follows the
  // newest release is checked here.
  for (const auto& [name, entry] : catalog->products()) {
    uint32_t newest = entry.announce == 0 ? catalog->NewestRelease(name) : 0;
    if (newest == 0) continue;
    std::vector<std::string> problems;
    if (!Releases::Check(entry.directory, newest, problems, error)) problems.push_back(error);
    for (const std::string& problem : problems) {
      std::fprintf(stderr, "update-server: %s: release %u: %s\n", name.c_str(), newest, problem.c_str());
      status = 1;
    }
  }
  for (const std::string& line : DescribePlans(*catalog)) std::printf("%s\n", line.c_str());
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  if (!player.empty()) {
    in_addr address{};
    inet_pton(AF_INET, player.c_str(), &address);  // its form was checked with the arguments
    DescribePlayer(*catalog, player, ntohl(address.s_addr));
  }
  return status;
}

// Lifts the soft descriptor limit to the hard one; returns the soft limit.
size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<size_t>(limit.rlim_cur);
}

void WarnAboutDescriptors(const Catalog& catalog, size_t descriptors) {
  if (catalog.max_clients() + kSpareDescriptors > descriptors) {
    Log("warning: maxclients " + std::to_string(catalog.max_clients()) + " needs more descriptors than the " +
        std::to_string(descriptors) + " allowed (ulimit -n): connections beyond them are refused");
  }
}

int Serve(const std::string& path) {
  std::vector<std::string> notes;
  std::string error;
  std::unique_ptr<Catalog> catalog = LoadCatalog(path, nullptr, true, notes, error);
  if (!catalog) {
    std::fprintf(stderr, "update-server: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  // Handlers first: a reload asked for as soon as the port answers must not end the server.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnReload;
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int listener = Listen(catalog->listen_address(), catalog->listen_port());
  if (listener < 0) {
    std::fprintf(stderr, "update-server: cannot listen on %s:%u: %s\n", catalog->listen_address().c_str(),
                 catalog->listen_port(), std::strerror(errno));
    return 1;
  }
  const std::string listen_address = catalog->listen_address();
  const uint16_t listen_port = catalog->listen_port();
  const size_t descriptors = RaiseDescriptorLimit();
  Log("listening on " + listen_address + ":" + std::to_string(listen_port) + ", at most " +
      std::to_string(catalog->max_clients()) + " clients");
  WarnAboutDescriptors(*catalog, descriptors);
  for (const std::string& line : DescribePlans(*catalog)) Log(line);
  for (const std::string& note : notes) Log(note);

  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      notes.clear();
      std::unique_ptr<Catalog> next = LoadCatalog(path, catalog.get(), true, notes, error);
      if (!next) {
        Log("configuration refused, still serving the previous one: " + error);
      } else {
        catalog = std::move(next);
        Log("configuration reloaded");
        if (catalog->listen_address() != listen_address || catalog->listen_port() != listen_port) {
          Log("a new listen address takes a restart: still listening on " + listen_address + ":" +
              std::to_string(listen_port));
        }
        WarnAboutDescriptors(*catalog, descriptors);
        for (const std::string& line : DescribePlans(*catalog)) Log(line);
        for (const std::string& note : notes) Log(note);
      }
    }

    // A full server leaves new connections waiting in the listen queue.
    const bool accepting = clients.size() < catalog->max_clients();
    fds.clear();
    fds.push_back({listener, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const Client& c : clients) {
      short events = POLLIN;
      if (c.sent < c.out.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready < 0) continue;

    if (fds[0].revents & POLLIN) {
      while (clients.size() < catalog->max_clients()) {
        sockaddr_in sin{};
        socklen_t length = sizeof(sin);
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&sin), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        Client c;
        c.fd = fd;
        c.address = ntohl(sin.sin_addr.s_addr);
        c.peer = PeerName(sin);
        c.last_activity = time(nullptr);
        clients.push_back(std::move(c));
      }
    }

    time_t now = time(nullptr);
    size_t kept = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      short revents = i + 1 < fds.size() && fds[i + 1].fd == c.fd ? fds[i + 1].revents : 0;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) keep = ReadInput(c, *catalog);
      if (keep && c.sent < c.out.size()) keep = WriteOutput(c);
      if (keep && c.answered && c.sent >= c.out.size()) keep = false;  // answer delivered
      if (keep && now - c.last_activity > kIdleSeconds) {
        Log(c.peer + ": idle, closing");
        keep = false;
      }
      if (keep) {
        if (kept != i) clients[kept] = std::move(c);
        ++kept;
      } else {
        close(c.fd);
      }
    }
    clients.resize(kept);
  }
  for (Client& c : clients) close(c.fd);
  close(listener);
  Log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The reference update server: answers the loader's product queries, with staged rollouts.",
               "update-server"};
  std::string config;
  bool check = false;
  app.add_option("CONFIG", config,
                 "the catalog: listen, maxclients, state, product, baseurl, spread, announce, rollout, halt")
      ->required();
  std::string player;
  app.add_flag("--check", check, "validate CONFIG and print, per product, what it would announce");
  app.add_option("--player", player, "with --check: what this IPv4 address is told, per product")
      ->needs("--check")
      ->check(CLI::ValidIPV4);
  app.set_version_flag("--version", std::string("update-server ") + UPDATE_SERVER_VERSION);
  CLI11_PARSE(app, argc, argv);
  return check ? Check(config, player) : Serve(config);
}
