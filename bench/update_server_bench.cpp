// The reference update server under many players at once, against nginx
// answering a static file of the same size as the server's answer.
//
// A load generator (one thread, epoll) keeps N connections busy at once, each
// slot doing what a loader does: connect, send the query, read the answer,
// and connect again when the server has closed. nginx is asked for the file
// the same way (one request per connection, "Connection: close") and, as its
// best case, over kept-alive connections. For each: queries answered per
// second, the 50th and 99th percentile of the time from connect to the whole
// answer, and the connections that failed (refused, reset, timed out).
// Then N connections are held open idle (half a query each) to measure the
// server's resident memory per connection.
//
// Players come from 64 loopback addresses 127.0.1.x so that source ports do
// not run out; the descriptor limit is raised to the hard limit.
//
//   update_server_bench [SECONDS] [CONNECTIONS...]   (5; 1000 10000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/file_id.h"
#include "update/download_package.h"
#include "update/update_protocol.h"

namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr int kSourceAddresses = 64;

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t length = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  close(fd);
  return ntohs(sin.sin_port);
}

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args, const fs::path& output) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Resident memory of a process and its children (nginx's master and worker).
long ResidentKiB(pid_t pid) {
  long total = 0;
  std::vector<pid_t> pids{pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) pids.push_back(child);
  for (pid_t p : pids) {
    std::ifstream status("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

struct Target {
  std::string name;
  uint16_t port = 0;
  std::string request;
  bool http = false;        // else the update protocol
  bool keep_alive = false;  // ask again on the same connection
};

struct Result {
  double seconds = 0;
  uint64_t answered = 0;
  uint64_t failed = 0;
  double p50_ms = 0, p99_ms = 0;
};

struct Slot {
  int fd = -1;
  int source = 0;
  double started = 0;
  std::string in;
  size_t expected = 0;  // whole answer length once known, 0 before
  bool done = false;    // answer complete; waiting for the server's close
};

// The length of a whole answer once its head has arrived, 0 before.
size_t ExpectedLength(const Target& target, const std::string& in) {
  if (!target.http) {
    if (in.size() < 2) return 0;
    return static_cast<uint8_t>(in[0]) | static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8;
  }
  size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  size_t at = in.find("Content-Length: ");
  if (at == std::string::npos || at > head) return 0;
  return head + 4 + std::strtoul(in.c_str() + at + 16, nullptr, 10);
}

class LoadGenerator {
 public:
  LoadGenerator(const Target& target, int connections) : target_(target), slots_(connections) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~LoadGenerator() {
    for (Slot& s : slots_) {
      if (s.fd >= 0) close(s.fd);
    }
    close(epoll_);
  }

  Result Run(double warmup, double seconds) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].source = static_cast<int>(i % kSourceAddresses);
      Open(i);
    }
    std::vector<epoll_event> events(4096);
    const double begin = Now();
    double measure_from = begin + warmup, end = measure_from + seconds;
    measuring_ = false;
    for (double now = begin; now < end; now = Now()) {
      if (!measuring_ && now >= measure_from) {
        measuring_ = true;
        measure_from = now;
      }
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) Handle(events[i].data.u32, events[i].events);
      // A slot stuck for 10 s counts as a dropped connection.
      if (static_cast<int>(now) != last_sweep_) {
        last_sweep_ = static_cast<int>(now);
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i].fd < 0) {
            Open(i);
          } else if (now - slots_[i].started > 10) {
            Fail(i);
          }
        }
      }
    }
    Result r;
    r.seconds = Now() - measure_from;
    r.answered = latencies_.size();
    r.failed = failed_;
    std::sort(latencies_.begin(), latencies_.end());
    if (!latencies_.empty()) {
      r.p50_ms = latencies_[latencies_.size() / 2] * 1000;
      r.p99_ms = latencies_[latencies_.size() * 99 / 100] * 1000;
    }
    return r;
  }

 private:
  void Open(size_t i) {
    Slot& s = slots_[i];
    s.in.clear();
    s.expected = 0;
    s.done = false;
    s.started = Now();
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + s.source));
    bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(target_.port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 && errno != EINPROGRESS) {
      close(s.fd);
      s.fd = -1;
      if (measuring_) ++failed_;
      return;  // opened again by the sweep
    }
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &e);
  }

  void Fail(size_t i) {
    Slot& s = slots_[i];
    if (measuring_) ++failed_;
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    Open(i);
  }

  void Handle(size_t i, uint32_t events) {
    Slot& s = slots_[i];
    if (events & EPOLLOUT) {
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || send(s.fd, target_.request.data(), target_.request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(target_.request.size())) {
        Fail(i);
        return;
      }
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &e);
      return;
    }
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(s.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        if (!s.done) s.in.append(buffer, static_cast<size_t>(n));
        if (s.expected == 0) s.expected = ExpectedLength(target_, s.in);
        if (!s.done && s.expected != 0 && s.in.size() >= s.expected) {
          s.done = true;
          if (measuring_) latencies_.push_back(Now() - s.started);
          if (target_.keep_alive) {
            s.in.erase(0, s.expected);
            s.expected = 0;
            s.done = false;
            s.started = Now();
            send(s.fd, target_.request.data(), target_.request.size(), MSG_NOSIGNAL);
          }
        }
        continue;
      }
      if (n == 0) {  // the server closed: after a whole answer, the next round
        if (!s.done) {
          Fail(i);
          return;
        }
        close(s.fd);
        s.fd = -1;
        Open(i);
        return;
      }
      if (errno == EAGAIN || errno == EINTR) return;
      Fail(i);
      return;
    }
  }

  Target target_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  bool measuring_ = false;
  int last_sweep_ = 0;
  uint64_t failed_ = 0;
  std::vector<double> latencies_;
};

// Holds N connections open with half a query each; the server's memory grows.
long MemoryPerConnection(pid_t server, uint16_t port, int connections, const std::string& half_request) {
  const long before = ResidentKiB(server);
  std::vector<int> held;
  for (int i = 0; i < connections; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (2u << 8) | static_cast<uint32_t>(1 + i % kSourceAddresses));
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
      close(fd);
      continue;
    }
    send(fd, half_request.data(), half_request.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = ResidentKiB(server);
  for (int fd : held) close(fd);
  return held.empty() ? 0 : (after - before) * 1024 / static_cast<long>(held.size());
}

void Print(const Target& target, int connections, const Result& r) {
  std::printf("%-28s %6d conn  %9.0f queries/s  p50 %7.2f ms  p99 %7.2f ms  failed %" PRIu64 "\n", target.name.c_str(),
              connections, static_cast<double>(r.answered) / r.seconds, r.p50_ms, r.p99_ms, r.failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit %lu; loopback, one load-generator thread, %.0f s per run\n",
              static_cast<unsigned long>(limit.rlim_cur), seconds);

  fs::path dir = fs::temp_directory_path() / ("update-server-bench-" + std::to_string(getpid()));
  fs::path publish = dir / "publish";
  fs::create_directories(publish);
  const std::string product = "frhlw";
  std::ofstream(publish / DownloadPackage::Name(FileSystem::ComputeFileId("version.pcfg"), 0, 7))
      << std::string(300, 'v');
  const std::vector<std::string> urls = {"http://files1.example/frhlw/", "http://files2.example/frhlw/"};

  // The answer the server gives, and a static file of the same size.
  UpdateProtocol::ProductInfo info;
  info.version = 7;
  info.package_size = 300;
  for (size_t i = 0; i < urls.size(); ++i) info.base_urls.push_back({urls[i], i == 0});
  std::vector<uint8_t> answer;
  UpdateProtocol::EncodeResponse(product, info, answer);
  std::ofstream(publish / "answer.bin") << std::string(answer.size(), 'a');

  const uint16_t server_port = FreePort(), nginx_port = FreePort();
  {
    std::ofstream catalog(dir / "catalog");
    catalog << "listen 127.0.0.1 " << server_port << "\nmaxclients 15000\nproduct " << product << " "
            << publish.string() << "\nbaseurl " << product << " " << urls[0] << " preferred\nbaseurl " << product << " "
            << urls[1] << "\n";
  }
  fs::create_directories(dir / "nginx/tmp");
  {
    std::ofstream conf(dir / "nginx/nginx.conf");
    conf << "worker_processes 1;\ndaemon off;\nworker_rlimit_nofile 20000;\npid " << (dir / "nginx/nginx.pid").string()
         << ";\nerror_log " << (dir / "nginx/error.log").string() << " warn;\nevents { worker_connections 15000; }\n"
         << "http {\n  access_log " << (dir / "nginx/access.log").string() << ";\n  client_body_temp_path "
         << (dir / "nginx/tmp").string()
         << ";\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << nginx_port
         << " backlog=65535;\n    root " << publish.string() << ";\n  }\n}\n";
  }
  pid_t server = Spawn({UPDATE_SERVER_PATH, (dir / "catalog").string()}, dir / "server.log");
  pid_t nginx = Spawn({"nginx", "-p", (dir / "nginx").string(), "-c", (dir / "nginx/nginx.conf").string(), "-e",
                       (dir / "nginx/error.log").string()},
                      dir / "nginx.out");
  if (!WaitForPort(server_port) || !WaitForPort(nginx_port)) {
    std::fprintf(stderr, "a server did not start; see %s\n", dir.c_str());
    return 1;
  }
  std::printf("answer: %zu bytes (the update server's answer and nginx's file)\n", answer.size());

  std::vector<uint8_t> query;
  UpdateProtocol::EncodeQuery(product, query);
  const std::string http_request = "GET /answer.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const Target targets[] = {
      {"update-server", server_port, std::string(query.begin(), query.end()), false, false},
      {"nginx, connection per file", nginx_port, http_request, true, false},
      {"nginx, kept alive", nginx_port, "GET /answer.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, true},
  };
  // Memory first, while both servers are fresh: a heap grown by the load
  // runs would hide what idle connections cost.
  const int held = counts.back();
  const long server_bytes =
      MemoryPerConnection(server, server_port, held, std::string(query.begin(), query.begin() + 3));
  const long nginx_bytes = MemoryPerConnection(nginx, nginx_port, held, "GET /answer.bin HTTP/1.1\r\n");
  std::printf(
      "memory per idle connection (%d held, resident, kernel buffers not counted): update-server %ld bytes, "
      "nginx %ld bytes\n",
      held, server_bytes, nginx_bytes);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int connections : counts) {
    for (const Target& target : targets) {
      LoadGenerator generator(target, connections);
      Print(target, connections, generator.Run(1.0, seconds));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // let the closed connections settle
    }
  }
  Stop(server);
  Stop(nginx);
  fs::remove_all(dir);
  return 0;
}
