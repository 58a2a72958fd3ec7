/*
 * Limits download speed with token buckets that fill with elapsed time and are drained by bytes
 * already received. DownloadThrottle asks the overall bucket first, then the background bucket for
 * background work while playing. The atomic limited_ flag spares callers the lock when no limit
 * applies, so UpdateLimited must follow each change of rates or playing state.
 */
#include "update/download_throttle.h"

#include <algorithm>

#include "os/clock.h"

namespace FileSystem {

namespace {
// A quarter of a second's worth: the longest burst a bucket allows.
constexpr uint64_t kCapacityDivisor = 4;
// Longer pauses fill the bucket anyway; the bound keeps the product in range.
constexpr uint32_t kMaxRefillMs = 10000;
}  // namespace

void TokenBucket::SetRate(uint64_t rate, uint32_t now_ms) {
  rate_ = rate;
  // At least one byte: a rate of 3 divides to 0, and a bucket that can hold nothing would never
  // let a byte through.
  capacity_ = static_cast<int64_t>(std::max<uint64_t>(rate / kCapacityDivisor, 1));
  tokens_ = capacity_;
  thousandths_ = 0;
  last_ = now_ms;
}

void TokenBucket::Refill(uint32_t now_ms) {
  // Unsigned subtraction stays right when the millisecond clock wraps.
  const uint32_t elapsed = std::min(now_ms - last_, kMaxRefillMs);
  last_ = now_ms;
  if (rate_ == 0 || elapsed == 0) return;
  // At 1500 bytes per second, 7 ms give 10500 thousandths: 10 bytes now and 500 carried, so short
  // refills lose nothing.
  const uint64_t amount = uint64_t(elapsed) * rate_ + thousandths_;
  tokens_ += static_cast<int64_t>(amount / 1000);
  thousandths_ = amount % 1000;
  if (tokens_ >= capacity_) {
    tokens_ = capacity_;
    thousandths_ = 0;
  }
}

bool TokenBucket::HasTokens(uint32_t now_ms) {
  if (rate_ == 0) return true;
  Refill(now_ms);
  return tokens_ > 0;
}

void TokenBucket::Take(uint64_t bytes, uint32_t now_ms) {
  if (rate_ == 0) return;
  Refill(now_ms);
  tokens_ -= static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX / 2));
}

DownloadThrottle::DownloadThrottle(uint32_t (*tick)()) : tick_(tick) {}

uint32_t DownloadThrottle::Now() const { return tick_ != nullptr ? tick_() : os::TickCount(); }

void DownloadThrottle::Configure(uint64_t max_rate, uint64_t playing_rate) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t now = Now();
  all_.SetRate(max_rate, now);
  background_.SetRate(playing_rate, now);
  UpdateLimited();
}

void DownloadThrottle::SetPlaying(bool playing) {
  std::lock_guard<std::mutex> guard(lock_);
  // The change to playing refills the background bucket, dropping old debt; repeated calls leave
  // it alone.
  if (playing && !playing_.load()) background_.SetRate(background_.rate(), Now());
  playing_ = playing;
  UpdateLimited();
}

void DownloadThrottle::UpdateLimited() {
  limited_ = all_.rate() != 0 || (playing_.load() && background_.rate() != 0);
}

bool DownloadThrottle::MayReceive(bool background) {
  if (!limited()) return true;
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t now = Now();
  if (!all_.HasTokens(now)) return false;
  return !(background && playing_.load()) || background_.HasTokens(now);
}

void DownloadThrottle::Take(bool background, uint64_t bytes) {
  if (!limited()) return;
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t now = Now();
  all_.Take(bytes, now);
  if (background && playing_.load()) background_.Take(bytes, now);
}

}  // namespace FileSystem
