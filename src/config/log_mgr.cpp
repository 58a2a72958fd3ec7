/*
 * Formats log lines and writes them to one file shared by the whole process. Print hands its
 * arguments to PrintV, which builds header and body on its own stack and takes the lock just for
 * the write. Open, Close and IsOpen take the same lock, so code that already holds it must not
 * call any of them or Print.
 */
#include "config/log_mgr.h"

#include <cstring>

#include "os/clock.h"

namespace {

constexpr size_t kBodySize = 4096;
// A full body of 4092 characters grows to 4094 with CR LF, and the terminator then goes to index
// 4094, still inside the 4096 bytes.
constexpr size_t kBodyMaxChars = 4092;  // room for the CR LF and the terminator
constexpr size_t kHeaderSize = 512;

const char* LevelName(unsigned level) {
  switch (level) {
    case INF: return "INF";
    case WAR: return "WAR";
    case ERR: return "ERR";
    default: return nullptr;
  }
}

}  // namespace

size_t NormaliseLineEnd(char* body, size_t length) {
  // Tested before the lone CR case: a body ending in LF CR also ends in CR and would otherwise
  // come out as LF CR LF.
  if (length >= 2 && body[length - 2] == '\n' && body[length - 1] == '\r') {
    body[length - 2] = '\r';
    body[length - 1] = '\n';
  } else if (length >= 1 && body[length - 1] == '\r') {
    body[length++] = '\n';
  } else if (length >= 1 && body[length - 1] == '\n') {
    body[length - 1] = '\r';
    body[length++] = '\n';
  } else {
    body[length++] = '\r';
    body[length++] = '\n';
  }
  body[length] = '\0';
  return length;
}

LogMgr::~LogMgr() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

LogMgr& LogMgr::Instance() {
  static LogMgr instance;
  return instance;
}

bool LogMgr::Open() {
  {
    // The block ends the lock before IsOpen, Close and Print below, which lock the same
    // non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ != nullptr) std::fclose(file_);
    file_name_ = "gameupdater.log";
    file_ = std::fopen(file_name_, "wb");
  }
  if (!IsOpen()) {
    Close();
    return false;
  }
  Print(INF, "Init log manager \"%s\" success.", file_name_);
  return true;
}

void LogMgr::Close() {
  // Logged before the lock is taken because Print locks too; after a failed Open there is no file
  // and the line is dropped.
  Print(INF, "Exit log manager.");
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool LogMgr::IsOpen() {
  std::lock_guard<std::mutex> guard(lock_);
  return file_ != nullptr;
}

bool LogMgr::Print(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = PrintV(level, format, args);
  va_end(args);
  return ok;
}

bool LogMgr::PrintV(unsigned level, const char* format, va_list args) {
  if (format == nullptr || level > 3) return false;

  char body[kBodySize];
  int n = std::vsnprintf(body, kBodyMaxChars + 1, format, args);
  // vsnprintf returns the length the whole text needs, so a body of 5000 characters gives 5000
  // here and is refused instead of being written cut short.
  if (n < 0 || static_cast<size_t>(n) > kBodyMaxChars) return false;
  size_t length = NormaliseLineEnd(body, static_cast<size_t>(n));

  const char* name = LevelName(level);
  if (name == nullptr) return false;

  os::LocalTime t = os::Now();
  char header[kHeaderSize];
  int h = std::snprintf(header, sizeof(header), "%04u/%02u/%02u-%02u:%02u:%02u<%s>%s", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, name, ": ");
  if (h < 0) return false;

  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != nullptr) {
    std::fwrite(header, 1, std::strlen(header), file_);
    std::fwrite(body, 1, length, file_);
    std::fflush(file_);
  }
  return true;
}

void ForwardStoreLine(unsigned level, const char* text) {
  unsigned mapped = level == 0 ? INF : level == 1 ? WAR : ERR;
  LogMgr::Instance().Print(mapped, "%s", text);
}
