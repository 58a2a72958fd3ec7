/*
 * Shared helpers for the store tests: an allocator that tracks each live block, a log that keeps
 * its lines, a context that joins the two, and repeatable test data. The allocator and the log
 * guard their state with a mutex, so several threads may use them. The context reports a test
 * failure if anything is still allocated when it is destroyed.
 */
#include "store/store_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace storetest {

void* CountingAllocator::Alloc(size_t size, const char* tag, int) {
  std::lock_guard<std::mutex> guard(lock_);
  // With fail_after_ at 2, two allocations succeed while it counts down to 0, the third returns
  // null, and -1 then turns the failure off.
  if (fail_after_ == 0) {
    fail_after_ = -1;
    return nullptr;
  }
  if (fail_after_ > 0) --fail_after_;
  // A zero size still requests one byte, so null always means failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    live_[p] = tag != nullptr ? tag : "";
    sizes_[p] = size;
    live_bytes_ += size;
    peak_bytes_ = std::max(peak_bytes_, live_bytes_);
  }
  return p;
}

void CountingAllocator::Free(void* memory) {
  if (memory == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = live_.find(memory);
  EXPECT_NE(it, live_.end()) << "freeing memory this allocator did not give";
  if (it != live_.end()) {
    live_.erase(it);
    // The size has to be subtracted before its entry is erased.
    live_bytes_ -= sizes_[memory];
    sizes_.erase(memory);
  }
  std::free(memory);
}

size_t CountingAllocator::live() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_.size();
}

size_t CountingAllocator::live_bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return live_bytes_;
}

size_t CountingAllocator::TakePeakBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t peak = peak_bytes_;
  // The next peak starts from what is live now: with 100 bytes live and a peak of 250, this
  // returns 250 and continues from 100.
  peak_bytes_ = live_bytes_;
  return peak;
}

std::vector<std::string> CountingAllocator::LiveTags() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> tags;
  for (auto& [p, tag] : live_) tags.push_back(tag);
  return tags;
}

void RecordingLog::Output(unsigned level, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.emplace_back(level, text);
}

// Matches a whole line exactly, not a part of one, and ignores the level.
bool RecordingLog::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& line : lines_)
    if (line.second == text) return true;
  return false;
}

std::vector<std::pair<unsigned, std::string>> RecordingLog::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

void RecordingLog::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

StoreFixtureContext::StoreFixtureContext() {
  log_manager.Attach(&log);
  context_.allocator = &allocator;
  context_.log = &log_manager;
}

// Whatever uses this allocator must be gone by now, so declare the context before its users.
StoreFixtureContext::~StoreFixtureContext() {
  EXPECT_EQ(allocator.live(), 0u) << "leaked: " << (allocator.LiveTags().empty() ? "" : allocator.LiveTags()[0]);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string CompressibleBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"texture ", "model ", "sound ", "<config key=\"", "\"/>\n", "level ", "0123 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  // Cuts the last word to fit: for n = 10, "texture " and "model " make 14 characters, trimmed to
  // 10.
  s.resize(n);
  return s;
}

}  // namespace storetest
