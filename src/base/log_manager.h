// The store's log: formats a message and hands it to the caller's ILogSystem
// under a lock, so lines from several threads never interleave. Without an
// attached log system every message is dropped.
#pragma once

#include <cstdarg>
#include <mutex>

#include "base/store_interfaces.h"

namespace FileSystem {

class LogManager {
 public:
  void Attach(ILogSystem* target);
  void Detach();

  void Log(unsigned level, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  void LogV(unsigned level, const char* format, va_list args);

 private:
  std::mutex lock_;  // guards target_: a line is never written to a target being replaced
  ILogSystem* target_ = nullptr;
};

}  // namespace FileSystem
