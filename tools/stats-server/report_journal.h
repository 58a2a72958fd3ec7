// An append-only file of the reports stored, one "UNIX_SECONDS<TAB>BODY" line
// each: the format --import reads, so a journal replays into another
// database (a move from SQLite to PostgreSQL, say), and a run can be followed
// with tail -f.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class ReportJournal {
 public:
  ReportJournal() = default;
  ReportJournal(const ReportJournal&) = delete;
  ReportJournal& operator=(const ReportJournal&) = delete;
  ~ReportJournal();

  // Opens `path` for appending (created when missing); false and `error` naming it otherwise.
  bool Open(const std::string& path, std::string& error);
  // One line per report, written through at once; safe from every connection thread.
  void Append(int64_t received, const std::string& body);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // guarded by mutex_ after Open
};
