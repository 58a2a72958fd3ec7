// The store's log: formats a message and hands it to the caller's ILogSystem
// under a lock, so lines from several threads never interleave. Without an
// attached log system every message is dropped.
//
// Objects of the store that may outlive the store itself (readers, package
// mappings) keep its log manager alive through the LogReference in their
// context; after the store has detached its log system they log nothing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "base/store_interfaces.h"

namespace FileSystem {

class LogManager {
 public:
  // A log manager owned by its creator (a member or a local): never freed
  // through references.
  LogManager() = default;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // A log manager in memory from `allocator`, freed when its creator's
  // reference and every other one are released.
  static LogManager* Create(IMemoryAllocator* allocator, const char* tag, int line);
  void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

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
  IMemoryAllocator* allocator_ = nullptr;  // set for a created one
  std::atomic<long> references_{1};
};

// A counted reference to a log manager; converts to the plain pointer.
class LogReference {
 public:
  LogReference() = default;
  LogReference(LogManager* log) : log_(log) {  // NOLINT: stands in for a plain pointer
    if (log_ != nullptr) log_->AddRef();
  }
  LogReference(const LogReference& other) : LogReference(other.log_) {}
  LogReference& operator=(const LogReference& other) {
    Reset(other.log_);
    return *this;
  }
  LogReference& operator=(LogManager* log) {
    Reset(log);
    return *this;
  }
  ~LogReference() {
    if (log_ != nullptr) log_->Release();
  }

  LogManager* operator->() const { return log_; }
  operator LogManager*() const { return log_; }  // NOLINT

 private:
  void Reset(LogManager* log) {
    if (log != nullptr) log->AddRef();
    if (log_ != nullptr) log_->Release();
    log_ = log;
  }

  LogManager* log_ = nullptr;
};

}  // namespace FileSystem
