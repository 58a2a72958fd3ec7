// The loader log, "gameupdater.log" in the current directory.
//
// One process-wide instance. Lines are formatted on the caller's stack and
// written and flushed under a lock, so lines from several threads never
// interleave and the file is complete up to the last line if the process dies.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>

enum LogLevel : unsigned { INF = 0, WAR = 1, ERR = 2 };

class LogMgr {
 public:
  LogMgr() = default;
  ~LogMgr();
  LogMgr(const LogMgr&) = delete;
  LogMgr& operator=(const LogMgr&) = delete;

  // Truncates or creates "gameupdater.log"; false (and closed) on failure.
  bool Open();
  // Writes one line. False for a missing format, a level other than 0-2 or a
  // body that does not fit; true otherwise, also while closed (line dropped).
  bool Print(unsigned level, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  bool PrintV(unsigned level, const char* format, va_list args);
  void Close();

  bool IsOpen();

  static LogMgr& Instance();

 private:
  std::mutex lock_;  // guards file_ and file_name_: one line at a time from any thread
  FILE* file_ = nullptr;
  const char* file_name_ = nullptr;
};

// Turns the end of a formatted body into exactly one CR LF (LF CR, CR and LF
// endings are rewritten, anything else gets CR LF appended). `body` has room
// for `capacity` bytes and holds `length` characters plus a terminator; the
// caller leaves at least 3 bytes of room. Returns the new length.
size_t NormaliseLineEnd(char* body, size_t length);

// Forwards the resource store's lines into the loader log: level 0 as INF,
// 1 as WAR, anything else as ERR; the text is written as it stands, never used
// as a format.
void ForwardStoreLine(unsigned level, const char* text);
