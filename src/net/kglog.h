// KGLog: the network library's own log. Off until KGLogInit switches an
// output on; reports are still formatted, then dropped.
#pragma once

#include <cstdarg>

enum KGLOG_PRIORITY {
  KGLOG_RESERVE0 = 0,
  KGLOG_RESERVE1 = 1,
  KGLOG_RESERVE2 = 2,
  KGLOG_ERR = 3,
  KGLOG_WARNING = 4,
  KGLOG_RESERVE3 = 5,
  KGLOG_INFO = 6,
  KGLOG_DEBUG = 7,
};

enum KGLOG_OPTIONS {
  KGLOG_OPTION_FILE = 1,
  KGLOG_OPTION_STDOUT = 2,
  KGLOG_OPTION_STDERR = 4,
  KGLOG_OPTION_SINGLE_FILE = 8,
};

// Receives every formatted line (with its '\n') when set.
class IKGLogSink {
 public:
  virtual void WriteLine(const char* line) = 0;

 protected:
  ~IKGLogSink() = default;
};

struct KGLOG_PARAM {
  const char* szPath = "";      // log directory, ending with '/'
  const char* szRootPath = "";  // root of the day folders, ending with '/'
  const char* szIdent = "";     // name used in file names
  unsigned uOptions = 0;        // KGLOG_OPTIONS
  unsigned uMaxLineEachFile = 0;
};

// Replaces the configuration (and closes any open file); the next report
// opens a fresh file when the file option is on.
void KGLogInit(const KGLOG_PARAM& param, IKGLogSink* sink);
// Back to the start state: every output off, file closed.
void KGLogUnInit();

// Level 0-7 (taken modulo 8). 1 when the line was handled, 0 when the log
// file could not be (re)opened.
int KGLogPrintf(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
int KGLogVPrintf(int level, const char* format, va_list args);

// The library's internal checks. Each function that uses them declares
//   static const char kLogFunction[] = "Class::Operation";
#define KG_REPORT_FAILED(text) KGLogPrintf(KGLOG_DEBUG, "ERROR(%s) at line %d in %s\n", text, __LINE__, kLogFunction)
#define KG_REPORT_FAILED_CODE(text, code)                                                                       \
  KGLogPrintf(KGLOG_DEBUG, "ERROR_RET_CODE(%s, %d) at line %d in %s\n", text, static_cast<int>(code), __LINE__, \
              kLogFunction)
#define KG_REPORT_SUCCESS(text) KGLogPrintf(KGLOG_DEBUG, "SUCCESS(%s) at line %d in %s\n", text, __LINE__, kLogFunction)

// Reports the condition text and returns `result` when `condition` is false.
#define KG_CHECK_AS(condition, text, result) \
  do {                                       \
    if (!(condition)) {                      \
      KG_REPORT_FAILED(text);                \
      return result;                         \
    }                                        \
  } while (0)
#define KG_CHECK(condition, result) KG_CHECK_AS(condition, #condition, result)
