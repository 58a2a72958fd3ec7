// Where accepted reports go: one writer thread commits them in batches (a
// report is answered only once its batch is committed), and a separate
// connection serves the report page.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "database.h"
#include "report_form.h"

class ReportStore {
 public:
  // Opens the database twice (writer and reader) and migrates it. With
  // `async_commit` (PostgreSQL only) a report is answered before its commit
  // reaches the disk: faster, but a crash of the database server or its
  // machine loses the reports of its last moments although they were answered
  // 200 (the database itself stays consistent).
  static std::unique_ptr<ReportStore> Open(const std::string& target, std::string& error, bool async_commit = false);
  ~ReportStore();

  // Stores one report received at `received` (Unix seconds); waits for its
  // batch's commit. False when the database refused it.
  bool Store(const StatReport& report, int64_t received);

  // Runs `read` with the reader connection, one caller at a time.
  void Read(const std::function<void(Database&)>& read);

  int64_t Count();

 private:
  struct Pending {
    StatReport report;
    int64_t received;
    bool done = false;
    bool ok = false;
    std::condition_variable answered;  // one each: a commit wakes only its own batch's callers
  };
  ReportStore() = default;
  void WriteLoop();
  bool WriteBatch(std::deque<Pending*>& batch);

  std::unique_ptr<Database> writer_, reader_;
  std::mutex reader_lock_;
  std::mutex lock_;
  std::condition_variable wake_writer_;
  std::deque<Pending*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// "YYYY-MM-DD" of a Unix time in UTC.
std::string UtcDay(int64_t unix_seconds);
