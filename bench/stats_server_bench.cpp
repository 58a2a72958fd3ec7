// The statistics collector under load: CLIENTS concurrent loopback clients
// post reports as the loader does (HTTP/1.0, one connection each, the
// reporter's own request text), against stats-server on SQLite, on
// PostgreSQL, and against nginx answering the same POSTs with a fixed reply.
// Then the report page's time over a generated field of 100,000 reports.
//
//   stats_server_bench [CLIENTS=200] [REPORTS_PER_CLIENT=50] [FIELD_REPORTS=100000]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "os/child_process.h"
#include "os/clock.h"
#include "os/socket.h"
#include "platform/http_client.h"
#include "tools/throwaway_postgres.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A connection that is opened and closed without sending anything. It tells that a server is
// listening, not that it answers requests.
bool Accepting(uint16_t port) {
  os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
  const bool ok = os::ConnectSocket(s, os::MakeSockAddr(os::LoopbackAddress(port))) == 0;
  os::CloseSocket(s);
  return ok;
}

// The listener only serves to obtain a port number and is closed at once, so that the server
// started afterwards can bind the port itself.
uint16_t FreePort() {
  uint16_t port = 0;
  os::CloseSocket(os::ListenLoopback(&port));
  return port;
}

// One report as the loader sends it; true for a 200 answer.
bool PostOnce(uint16_t port, const std::string& request) {
  os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
  if (s == os::kNoSocket) return false;
  bool ok = false;
  if (os::ConnectSocket(s, os::MakeSockAddr(os::LoopbackAddress(port))) == 0) {
    size_t sent = 0;
    // One call may take only part of the request, so the rest is sent from where it stopped. After
    // a failed send the answer is still read, and its status line decides the result.
    while (sent < request.size()) {
      const int n = os::SocketSend(s, request.data() + sent, static_cast<int>(request.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[1024];
    int n;
    while ((n = os::SocketRecv(s, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    // Both versions are accepted, because a server may answer an HTTP/1.0 request with an HTTP/1.1
    // status line. The body is not looked at.
    ok = answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0;
  }
  os::CloseSocket(s);
  return ok;
}

// The rate counts successful posts only, while the time covers failed ones too: 10000 ok in 2.5 s
// gives 4000 reports/s however many failed.
struct LoadResult {
  double seconds = 0;
  int ok = 0, failed = 0;
  double PerSecond() const { return ok / seconds; }
};

// Each client is a thread that sends its reports one after the other, so at most `clients`
// connections are open at a time. The default 200 x 50 makes 10000 posts.
LoadResult Load(uint16_t port, int clients, int per_client) {
  HttpUrl url;
  ParseHttpUrl("http://127.0.0.1:" + std::to_string(port) + "/stat", url);
  // Atomic because all client threads count into the same two numbers.
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  // Taken before the threads are created and read again after the last join, so the time includes
  // starting the threads and ends with the slowest client.
  const double t0 = Now();
  for (int c = 0; c < clients; ++c) {
    // `c` is captured by value because the loop goes on changing it while the threads run. The
    // rest is captured by reference, which holds because all threads are joined before the
    // function returns.
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        const std::string body = "Type=9&ClientID=bench" + std::to_string(c) +
                                 "&Product=meadow&Loader=1.0.0.2&Announced=102&Stage=update&Result=ok"
                                 "&Mirror=http%3A%2F%2Fmirror-a.example%2Fgame%2F&StageMs=5123&RunMs=9001"
                                 "&Bytes=52428800&Speed=2457600&Manifest=1";
        (PostOnce(port, BuildPostRequest(url, body)) ? ok : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.seconds = Now() - t0;
  r.ok = ok;
  r.failed = failed;
  return r;
}

// stats-server on `db`, until the returned process is killed.
bool StartCollector(const std::filesystem::path& dir, const std::string& db, uint16_t port, os::ChildProcess* child,
                    const std::vector<std::string>& extra = {}) {
  // The token file must already exist in `dir`; main writes it before the first start. Options in
  // `extra` go after the common ones.
  std::vector<std::string> args = {STATS_SERVER_PATH,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--db",
                                   db,
                                   "--token-file",
                                   (dir / "token").string(),
                                   "--flood-rate",
                                   "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!os::StartChildProcess(args, child)) {
    return false;
  }
  // Up to 1000 probes 10 ms apart, about ten seconds of waiting. The probe in the return statement
  // decides, so a server that comes up at the very end still counts.
  for (int i = 0; i < 1000 && !Accepting(port); ++i) os::SleepMilliseconds(10);
  return Accepting(port);
}

// Asks the collector to end and waits until it has, so that it no longer takes CPU time when the
// next backend is measured.
void StopCollector(os::ChildProcess* child) {
  kill(static_cast<pid_t>(child->handle), SIGTERM);
  os::WaitChildProcess(child);
}

// CPU seconds a process has used (user and system), from /proc: on a shared
// machine the wall time of one request says more about the neighbours.
double ProcessCpuSeconds(intptr_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses, which may itself contain spaces or
  // parentheses. Searching for the last `)` finds its end in any case.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // The text after the name starts with field 3, the state, so counting from 3 matches the
  // numbering of the proc documentation: 14 is user time, 15 is system time.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) {
      system = std::stod(field);
      break;
    }
  }
  // Both fields are in clock ticks. At 100 ticks a second, 250 user and 50 system ticks make 3 s.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Median seconds of a few GETs of the page.
double PageSeconds(uint16_t port, const std::string& token, int* bytes) {
  const std::string request = "GET /report HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    // The time covers the connection, the request and reading the answer until the server closes.
    // `bytes` keeps the size of the last answer, headers included.
    const double t0 = Now();
    os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
    os::ConnectSocket(s, os::MakeSockAddr(os::LoopbackAddress(port)));
    os::SocketSend(s, request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[65536];
    int n;
    while ((n = os::SocketRecv(s, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    os::CloseSocket(s);
    times.push_back(Now() - t0);
    *bytes = static_cast<int>(answer.size());
  }
  std::sort(times.begin(), times.end());
  // With five sorted times this is index 2, so one slow request doesn't shift the result.
  return times[times.size() / 2];
}

// Waits for the program to end, so its output file or database is complete when the next step uses
// it. Returns -1 if it could not be started.
int Run(const std::vector<std::string>& argv) {
  os::ChildProcess child;
  if (!os::StartChildProcess(argv, &child)) return -1;
  return os::WaitChildProcess(&child);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 50;
  const int field = argc > 3 ? std::atoi(argv[3]) : 100000;
  os::NetStartup();
  // Without this, sending on a connection the server has already closed would kill the whole
  // benchmark; now the send fails and the post counts as failed.
  std::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir dir;
  const std::string token = "bench-token-0123456789abcdef";
  std::ofstream(dir.path() / "token") << token << "\n";

  // nginx with a fixed reply to every POST.
  std::filesystem::create_directories(dir.path() / "nginx" / "conf.d");
  std::filesystem::create_directories(dir.path() / "root");
  // `location =` matches exactly /stat, the path that Load posts to.
  std::ofstream(dir.path() / "nginx" / "conf.d" / "fixed.conf") << "location = /stat { return 200 \"OK\\n\"; }\n";
  const uint16_t nginx_port = FreePort();
  os::ChildProcess nginx;
  os::StartChildProcess({"/bin/bash", NGINX_SERVE_SCRIPT, (dir.path() / "root").string(), std::to_string(nginx_port),
                         (dir.path() / "nginx").string()},
                        &nginx);
  for (int i = 0; i < 500 && !Accepting(nginx_port); ++i) os::SleepMilliseconds(10);
  // Measured first because every collector's result below is given as a multiple of this rate.
  const LoadResult fixed = Load(nginx_port, clients, per_client);
  std::system(("nginx -p '" + (dir.path() / "nginx").string() + "' -c '" +
               (dir.path() / "nginx" / "nginx.conf").string() + "' -s stop 2>/dev/null")
                  .c_str());
  os::WaitChildProcess(&nginx);
  std::printf("%d clients x %d reports, HTTP/1.0, one connection each\n", clients, per_client);
  std::printf("nginx, fixed reply : %8.0f reports/s (%d ok, %d failed, %.2f s)\n", fixed.PerSecond(), fixed.ok,
              fixed.failed, fixed.seconds);

  // Stays alive until main returns, because the load test and the page test both use it.
  testutil::ThrowawayPostgres postgres(/*durable=*/true);
  struct Backend {
    const char* name;
    std::string db;
    std::vector<std::string> extra;  // options of stats-server
  };
  std::vector<Backend> backends = {{"SQLite", (dir.path() / "load.db").string(), {}}};
  // An empty problem text means the server is usable. Otherwise the reason is printed and only
  // SQLite is measured.
  if (postgres.problem().empty()) {
    backends.push_back({"PostgreSQL", postgres.Url(), {}});
    // The same URL as the entry before, so this run adds its reports to a database that already
    // holds those of the first.
    backends.push_back({"PostgreSQL, --async-commit", postgres.Url(), {"--async-commit"}});
  } else {
    std::printf("PostgreSQL: %s\n", postgres.problem().c_str());
  }
  for (const Backend& b : backends) {
    const uint16_t port = FreePort();
    os::ChildProcess collector;
    if (!StartCollector(dir.path(), b.db, port, &collector, b.extra)) {
      std::printf("%s: stats-server did not start\n", b.name);
      continue;
    }
    const LoadResult r = Load(port, clients, per_client);
    StopCollector(&collector);
    std::printf("stats-server, %-26s: %8.0f reports/s (%d stored, %d failed, %.2f s), %.2fx nginx\n", b.name,
                r.PerSecond(), r.ok, r.failed, r.seconds, r.PerSecond() / fixed.PerSecond());
  }

  // The page over a generated field.
  const std::string field_file = (dir.path() / "field.txt").string();
  // Generated once and imported into each backend, so the pages are compared over the same
  // reports.
  Run({"/usr/bin/python3", GENERATE_FIELD_PATH, "--reports", std::to_string(field), field_file});
  std::vector<Backend> fields = {{"SQLite", (dir.path() / "field.db").string(), {}}};
  if (postgres.problem().empty()) {
    std::string error;
    // A database of its own keeps the load test's reports out of the page. If it can't be created,
    // the page is timed on SQLite alone.
    if (auto admin = OpenDatabase(postgres.Url(), error); admin && admin->Exec("CREATE DATABASE field", error)) {
      fields.push_back({"PostgreSQL", postgres.Url("field"), {}});
    }
  }
  for (const Backend& b : fields) {
    const double t0 = Now();
    // The import is a separate run that ends before the collector starts on the same database. Its
    // time includes starting the process.
    Run({STATS_SERVER_PATH, "--db", b.db, "--token-file", (dir.path() / "token").string(), "--import", field_file});
    const double import_seconds = Now() - t0;
    const uint16_t port = FreePort();
    os::ChildProcess collector;
    if (!StartCollector(dir.path(), b.db, port, &collector)) continue;
    int bytes = 0;
    const double cpu0 = ProcessCpuSeconds(collector.handle);
    const double page = PageSeconds(port, token, &bytes);
    // Divided by 5 because PageSeconds makes five requests; the two numbers must change together.
    // The first reading comes after the collector is up, so its startup is not counted.
    const double cpu = (ProcessCpuSeconds(collector.handle) - cpu0) / 5;
    StopCollector(&collector);
    std::printf(
        "page over %d reports, %-10s: %.3f s wall (median of 5), %.3f s collector CPU a page, %d bytes;"
        " import %.1f s\n",
        field, b.name, page, cpu, bytes, import_seconds);
  }
  return 0;
}
