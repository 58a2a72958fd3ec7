// The collector's HTTP side: the loader's POSTs at any path are checked and
// stored; GET /report and /report.csv serve the operator behind a token.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "flood_guard.h"
#include "report_journal.h"
#include "report_store.h"

namespace httplib {
class Server;
}

struct CollectorOptions {
  std::string token;                 // the operator's page token
  double flood_per_second = 2;       // reports per address and second, 0 for no limit
  double flood_burst = 120;          // reports an address may send at once
  int threads = 256;                 // connections served at once, each waiting for its batch's commit
  ReportJournal* journal = nullptr;  // every report stored is also appended here
};

class Collector {
 public:
  Collector(ReportStore& store, CollectorOptions options);
  ~Collector();

  // Binds `host`:`port` (0 picks a free port); the port, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop.
  bool Serve();
  void Stop();

  // Checks and stores one report body as a POST would, without the flood
  // guard (for --import); the HTTP status it would get, `reason` for a refusal.
  int Accept(const std::string& body, int64_t received, std::string& reason);

 private:
  ReportStore& store_;
  CollectorOptions options_;
  FloodGuard flood_;
  std::unique_ptr<httplib::Server> server_;
  int listen_socket_ = -1;
  std::atomic<bool> serving_{false}, served_{false}, stop_requested_{false};
};

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string& given, const std::string& secret);
