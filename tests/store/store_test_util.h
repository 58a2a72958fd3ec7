// Helpers for the resource store's tests: an allocator that counts what is
// still allocated, a log that keeps its lines, and a context over both.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_manager.h"
#include "base/store_context.h"

namespace storetest {

class CountingAllocator : public FileSystem::IMemoryAllocator {
 public:
  void* Alloc(size_t size, const char* tag, int line) override;
  void Free(void* memory) override;

  size_t live() const;
  // Bytes allocated and not freed; the most there were since the last call
  // (which starts counting again from now).
  size_t live_bytes() const;
  size_t TakePeakBytes();
  // Tags of the allocations still live.
  std::vector<std::string> LiveTags() const;
  // Makes the n-th following allocation (0: the next) fail; -1 never.
  void FailAfter(long n) { fail_after_ = n; }

 private:
  mutable std::mutex lock_;
  std::map<void*, std::string> live_;
  std::map<void*, size_t> sizes_;
  size_t live_bytes_ = 0;
  size_t peak_bytes_ = 0;
  long fail_after_ = -1;
};

class RecordingLog : public FileSystem::ILogSystem {
 public:
  void Output(unsigned level, const char* text) override;
  bool Contains(const std::string& text) const;
  std::vector<std::pair<unsigned, std::string>> Lines() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<unsigned, std::string>> lines_;
};

// A store context with its own allocator and log, checking at the end that
// every allocation went back.
class StoreFixtureContext {
 public:
  StoreFixtureContext();
  ~StoreFixtureContext();
  const FileSystem::StoreContext& context() const { return context_; }

  CountingAllocator allocator;
  RecordingLog log;
  FileSystem::LogManager log_manager;

 private:
  FileSystem::StoreContext context_;
};

std::string RandomBytes(size_t n, uint32_t seed);
// Text-like bytes that compress well.
std::string CompressibleBytes(size_t n, uint32_t seed);

}  // namespace storetest
