/*
 * Formats each message on the calling thread's stack, then delivers it under the lock that Attach
 * and Detach also take. Once Detach returns, the old target receives no further line.
 */
#include "base/log_manager.h"

#include <cstdio>

namespace FileSystem {

LogManager* LogManager::Create(IMemoryAllocator* allocator, const char* tag, int line) {
  LogManager* log = NewObject<LogManager>(allocator, tag, line);
  // Only a created object gets an allocator, which is what lets the last Release free it.
  if (log != nullptr) log->allocator_ = allocator;
  return log;
}

void LogManager::Release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1 && allocator_ != nullptr) DeleteObject(allocator_, this);
}

void LogManager::Attach(ILogSystem* target) {
  std::lock_guard<std::mutex> guard(lock_);
  target_ = target;
}

void LogManager::Detach() {
  std::lock_guard<std::mutex> guard(lock_);
  target_ = nullptr;
}

void LogManager::Log(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void LogManager::LogV(unsigned level, const char* format, va_list args) {
  if (format == nullptr) return;
  char text[4096];
  // Text beyond 4095 characters is cut, still terminated.
  int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n < 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  // The lock is held during Output, so a target must not log back through this manager.
  if (target_ != nullptr) target_->Output(level, text);
}

}  // namespace FileSystem
