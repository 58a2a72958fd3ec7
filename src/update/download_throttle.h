// The engine's bandwidth limits: one token bucket for every byte its
// downloaders receive (the player's cap), and one more for background work
// while the game runs. Bytes are taken after they arrived, so a bucket may
// owe a piece; nothing more is received until it is paid back. A bucket
// holds at most a quarter of a second's worth, so no burst is longer.
//
// Thread-safe: downloaders ask on the engine's main thread, deliveries of
// download systems with threads of their own are counted on theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace FileSystem {

class TokenBucket {
 public:
  // Bytes per second; 0: no limit. Starts full.
  void SetRate(uint64_t rate, uint32_t now_ms);
  uint64_t rate() const { return rate_; }
  // Refills for the time since the last call; true while it holds tokens.
  bool HasTokens(uint32_t now_ms);
  void Take(uint64_t bytes, uint32_t now_ms);

 private:
  void Refill(uint32_t now_ms);

  uint64_t rate_ = 0;
  int64_t tokens_ = 0;  // below 0 while a piece taken is not paid back
  int64_t capacity_ = 0;
  uint64_t thousandths_ = 0;  // of a byte, carried between refills
  uint32_t last_ = 0;
};

class DownloadThrottle {
 public:
  // Clock in milliseconds (os::TickCount unless replaced for tests).
  explicit DownloadThrottle(uint32_t (*tick)() = nullptr);

  // max_rate: every byte, 0 no cap; playing_rate: background bytes while
  // the game runs, 0 no cap of its own.
  void Configure(uint64_t max_rate, uint64_t playing_rate);
  void SetPlaying(bool playing);
  bool playing() const { return playing_.load(std::memory_order_relaxed); }
  // Some limit is in force now: without one nothing needs to be asked.
  bool limited() const { return limited_.load(std::memory_order_relaxed); }

  bool MayReceive(bool background);
  void Take(bool background, uint64_t bytes);

 private:
  uint32_t Now() const;
  void UpdateLimited();

  uint32_t (*tick_)();
  std::mutex lock_;
  TokenBucket all_;
  TokenBucket background_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> limited_{false};
};

}  // namespace FileSystem
