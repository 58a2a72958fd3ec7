// stats-server: receives the loader's statistics reports, stores them in
// SQLite (default) or PostgreSQL, and draws the operator's report page.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "collector.h"
#include "schema.h"

namespace {

// A signal handler gets no argument of its own, so it finds the collector here. Null whenever
// `main` is not serving.
Collector* g_collector = nullptr;

void OnSignal(int) {
  if (g_collector != nullptr) g_collector->Stop();
}

// "HOST:PORT", "[V6]:PORT" or ":PORT" (every address).
bool SplitListen(const std::string& text, std::string& host, int& port) {
  // The last colon splits, because an IPv6 host has colons itself: "[::1]:8080" gives host "::1"
  // and port 8080.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    // `used` must cover all the text after the colon, or "80x" would pass as 80. No digits at all,
    // or a number too big for an int, makes `stoi` throw and ends in the catch.
    return used == text.size() - colon - 1 && port >= 0 && port <= 65535;
  } catch (...) {
    return false;
  }
}

// Whitespace is trimmed at both ends, so the newline an editor adds does not become part of the
// token a client must send.
bool ReadToken(const std::string& file, std::string& token, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read the token file " + file;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  token = text.str();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(0, 1);
  // Measured after trimming: 15 characters and a newline are refused.
  if (token.size() < 16) {
    error = "the token in " + file + " is shorter than 16 characters";
    return false;
  }
  return true;
}

// Lines of "UNIX_SECONDS<TAB>BODY", checked and stored like POSTs; several
// at once, so that they share commits as concurrent POSTs do.
int Import(Collector& collector, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "stats-server: cannot read " << file << "\n";
    return 1;
  }
  // All lines are in memory before the first worker starts and none change afterwards, so the
  // workers read them without a lock.
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  std::atomic<size_t> next{0}, stored{0}, refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w) {
    workers.emplace_back([&] {
      // `next++` is atomic, so each index goes to one worker; a worker stops when it draws one
      // past the end.
      for (size_t i; (i = next++) < lines.size();) {
        const std::string& line = lines[i];
        const size_t tab = line.find('\t');
        // Stays -1 for a line without a proper time. The test on `when` below then counts it as
        // refused before `Accept` or the `substr` after the tab is reached; an empty line ends up
        // there too.
        int64_t when = -1;
        // The first character that is no digit must be the tab itself: "1700000000<TAB>BODY" has
        // both at 10, while "12x<TAB>BODY" has 2 against 3. Later tabs belong to the body.
        if (tab != std::string::npos && tab > 0 && tab < 20 && line.find_first_not_of("0123456789") == tab) {
          when = std::stoll(line.substr(0, tab));
        }
        std::string reason;
        (when >= 0 && collector.Accept(line.substr(tab + 1), when, reason) == 200 ? stored : refused)++;
      }
    });
  }
  // The counters are final only once every worker has ended.
  for (std::thread& w : workers) w.join();
  std::cout << "imported " << stored << " reports, refused " << refused << "\n";
  // 2 means the file was read but some lines were refused; 1 is kept for a file that could not be
  // opened.
  return refused == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Receives the loader's statistics reports and draws the release health page."};
  app.set_version_flag("--version", std::string("stats-server 1.0 (schema ") + std::to_string(kSchemaVersion) + ")");
  std::string listen, db = "stats.db", token_file, import_file, journal_file;
  CollectorOptions options;
  bool check = false, async_commit = false;
  app.add_option("--listen", listen, "ADDRESS:PORT to receive reports and serve /report on (port 0: any free)");
  app.add_option("--db", db, "SQLite file, or a PostgreSQL connection string (postgresql://...)")
      ->capture_default_str();
  app.add_option("--token-file", token_file, "file holding the token of the report page (16 characters or more)")
      ->required();
  app.add_option("--flood-rate", options.flood_per_second,
                 "reports per second one address may keep sending (0: no limit)")
      ->capture_default_str();
  app.add_option("--flood-burst", options.flood_burst, "reports one address may send at once")->capture_default_str();
  app.add_option("--threads", options.threads, "connections served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--import", import_file, "store the reports of a file (lines of UNIX_SECONDS<TAB>BODY) and exit");
  app.add_option("--journal", journal_file, "append every report stored to this file, in the lines --import reads");
  app.add_flag("--async-commit", async_commit,
               "PostgreSQL only: answer a report before its commit is on disk (faster; a crash of the database"
               " server or its machine loses the last moments' reports although they were answered)");
  app.add_flag("--check", check, "check the token file and the database (created and migrated), then exit");
  // Returns from `main` by itself for --help, --version or bad arguments, before any file is
  // touched.
  CLI11_PARSE(app, argc, argv);

  std::string error;
  // Comes before the database is opened, so a bad token file leaves the database as it was.
  if (!ReadToken(token_file, options.token, error)) {
    std::cerr << "stats-server: " << error << "\n";
    return 1;
  }
  std::string host;
  int port = 0;
  // --listen matters only for serving; left out, it is empty, has no colon and fails here.
  if (!check && import_file.empty() && !SplitListen(listen, host, port)) {
    std::cerr << "stats-server: --listen needs ADDRESS:PORT\n";
    return 1;
  }
  std::unique_ptr<ReportStore> store = ReportStore::Open(db, error, async_commit);
  if (!store) {
    std::cerr << "stats-server: the database cannot be used: " << error << "\n";
    return 1;
  }
  // Declared before the collector, which keeps a pointer to it, so it is destroyed after it. The
  // same holds for `store`.
  ReportJournal journal;
  if (!check && import_file.empty() && !journal_file.empty()) {
    if (!journal.Open(journal_file, error)) {
      std::cerr << "stats-server: " << error << "\n";
      return 1;
    }
    // Must be set before the collector is built, because the constructor takes its own copy of the
    // options.
    options.journal = &journal;
  }
  Collector collector(*store, options);
  // By now the token has been read and the database opened, which is what --check is meant to
  // prove; no port is bound.
  if (check) {
    std::cout << "stats-server: configuration good; " << store->Count() << " reports stored\n";
    return 0;
  }
  if (!import_file.empty()) return Import(collector, import_file);

  // With port 0 this is the port the system picked, so the line printed below shows `bound` and
  // not `port`.
  const int bound = collector.Bind(host, port);
  if (bound < 0) {
    std::cerr << "stats-server: cannot listen on " << listen << "\n";
    return 1;
  }
  // Set before the handlers are installed, so a signal that arrives between the two steps cannot
  // find it null and be lost.
  g_collector = &collector;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::cout << "stats-server: listening on " << host << ":" << bound << std::endl;
  // Blocks until a signal stops the collector; after that the locals are destroyed in reverse
  // order, the collector first.
  collector.Serve();
  g_collector = nullptr;
  return 0;
}
