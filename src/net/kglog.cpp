/*
 * Formats a report into one line of at most 2047 characters and passes it to stdout, stderr, a
 * sink and a log file, as configured. A single process-wide state holds the settings and the open
 * file. KGLogInit stores settings and marks the file for reopening; KGLogVPrintf then decides at
 * each line whether the file is stale and has Reopen make the directories and the name. A mutex
 * covers configuring and file work, while formatting and the other outputs run outside it.
 */
#include "net/kglog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "os/clock.h"

namespace {

// Indexed by level modulo 8; the names are padded to five characters so that the columns line up.
const char* const kLevelNames[8] = {"RESR0", "RESR1", "RESR2", "ERROR", "WARN ", "RESR3", "INFO ", "DEBUG"};

struct LogState {
  std::string path;
  std::string rootPath;
  std::string ident;
  unsigned options = 0;
  unsigned maxLines = 0;
  IKGLogSink* sink = nullptr;
  std::FILE* file = nullptr;
  unsigned linesInFile = 0;
  unsigned fileYear = 0, fileMonth = 0, fileDay = 0;
  bool reopen = true;
  // Refreshed at most once per second; read without a lock, as a log line's
  // time stamp needs no more.
  os::LocalTime cachedTime{};
  uint32_t cachedTick = 0;
  bool timeValid = false;
};

LogState& State() {
  static LogState state;
  return state;
}

std::mutex& FileLock() {
  static std::mutex lock;
  return lock;
}

// The unsigned difference stays right when the tick wraps: from 0xFFFFFF00 to 0x2F0 it is 1008, so
// the time is read again. timeValid forces the first read, when cachedTick means nothing yet.
void RefreshTime(LogState& s) {
  uint32_t now = os::TickCount();
  if (!s.timeValid || now - s.cachedTick >= 1000) {
    s.cachedTime = os::Now();
    s.cachedTick = now;
    s.timeValid = true;
  }
}

// Creates one directory; an existing one is fine.
bool MakeDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return true;
  // The second is_directory test accepts a directory that someone else created between the first
  // test and this call.
  if (std::filesystem::create_directory(p, ec) || std::filesystem::is_directory(p, ec)) return true;
  std::fprintf(stderr, "KGLog: KG_mkdir(\"%s\") failed = %s\n", path.c_str(), ec.message().c_str());
  return false;
}

void CloseFile(LogState& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

// Each failing return leaves s.file null, so the next report finds the file stale and tries again.
bool Reopen(LogState& s, const os::LocalTime& t) {
  if (!MakeDirectory(s.path)) {
    CloseFile(s);
    return false;
  }
  std::string file;
  if (s.options & KGLOG_OPTION_SINGLE_FILE) {
    file = s.path + s.ident;
  } else {
    if (!MakeDirectory(s.rootPath)) {
      CloseFile(s);
      return false;
    }
    CloseFile(s);
    char day[64];
    // Year 2001, month 3, day 7 gives the folder 2001_03_07/ under the root path.
    std::snprintf(day, sizeof(day), "%u_%2.2u_%2.2u/", t.year, t.month, t.day);
    std::string dayFolder = s.rootPath + day;
    if (!MakeDirectory(dayFolder)) return false;
    char name[64];
    std::snprintf(name, sizeof(name), "_%u_%2.2u_%2.2u_%2.2u_%2.2u_%2.2u.log", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    file = dayFolder + s.ident + name;
  }
  CloseFile(s);
  // Mode wb empties an existing file, so a single log file starts over whenever it is reopened.
  s.file = std::fopen(file.c_str(), "wb");
  if (!s.file) {
    std::fprintf(stderr, "KGLog: open(\"%s\") failed = %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  s.linesInFile = 0;
  s.fileYear = t.year;
  s.fileMonth = t.month;
  s.fileDay = t.day;
  s.reopen = false;
  return true;
}

}  // namespace

// Holds the lock that file writers take, so the file is not closed in the middle of a write. The
// sink is kept as a plain pointer and must stay alive at least until another call replaces it.
void KGLogInit(const KGLOG_PARAM& param, IKGLogSink* sink) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(FileLock());
  CloseFile(s);
  s.path = param.szPath ? param.szPath : "";
  s.rootPath = param.szRootPath ? param.szRootPath : "";
  s.ident = param.szIdent ? param.szIdent : "";
  s.options = param.uOptions;
  s.maxLines = param.uMaxLineEachFile;
  s.sink = sink;
  s.reopen = true;
}

void KGLogUnInit() { KGLogInit(KGLOG_PARAM{}, nullptr); }

int KGLogVPrintf(int level, const char* format, va_list args) {
  LogState& s = State();
  RefreshTime(s);
  const os::LocalTime t = s.cachedTime;

  char line[2048];
  const void* thread =
      reinterpret_cast<const void*>(static_cast<uintptr_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // The cast to unsigned keeps the index in range for negative levels: -1 becomes 4294967295, and
  // modulo 8 that is 7, DEBUG.
  int head = std::snprintf(line, sizeof(line), "%u%2.2u%2.2u-%2.2u%2.2u%2.2u<%s:%p>: ", t.year, t.month, t.day, t.hour,
                           t.minute, t.second, kLevelNames[static_cast<unsigned>(level) % 8], thread);
  size_t length = head < 0 ? 0 : static_cast<size_t>(head);
  if (length < sizeof(line) - 1) {
    int body = std::vsnprintf(line + length, sizeof(line) - length, format, args);
    if (body > 0) length += static_cast<size_t>(body);
  }
  // vsnprintf returns the length the full text would have had, so length can exceed what the
  // buffer holds.
  if (length > sizeof(line) - 1) length = sizeof(line) - 1;  // cut
  line[length] = '\0';
  if (length == 0 || (line[length - 1] != '\n' && line[length - 1] != '\r')) {
    // A line of 10 characters grows to 11 with the newline at index 10; a full one stays at 2047
    // and its last character gives way to the newline.
    if (length < sizeof(line) - 1) ++length;
    line[length - 1] = '\n';
    line[length] = '\0';
  }

  if (s.options & KGLOG_OPTION_STDOUT) std::fputs(line, stdout);
  if (s.options & KGLOG_OPTION_STDERR) std::fputs(line, stderr);
  if (s.sink) s.sink->WriteLine(line);

  if (s.options & KGLOG_OPTION_FILE) {
    std::lock_guard<std::mutex> guard(FileLock());
    bool stale = s.reopen || !s.file;
    if (!(s.options & KGLOG_OPTION_SINGLE_FILE)) {
      stale =
          stale || s.linesInFile >= s.maxLines || s.fileDay != t.day || s.fileMonth != t.month || s.fileYear != t.year;
    }
    if (stale && !Reopen(s, t)) return 0;
    // Flushing per line hands it to the system at once, so it outlives a crash of the process. A
    // failed write only prints a warning, and the call still returns 1.
    if (std::fwrite(line, 1, length, s.file) != length || std::fflush(s.file) != 0)
      std::printf("warning : error on write log file, please check your hard disk!");
    ++s.linesInFile;
  }
  return 1;
}

int KGLogPrintf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = KGLogVPrintf(level, format, args);
  va_end(args);
  return result;
}
