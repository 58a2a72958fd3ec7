#include "flood_guard.h"

#include <algorithm>

bool FloodGuard::Allow(const std::string& address, int64_t now_ms) {
  if (per_second_ <= 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  // Buckets that have filled up again hold nothing worth keeping; dropping
  // them keeps the table as small as the set of recent senders.
  const double full_after_ms = burst_ / per_second_ * 1000.0;
  if (now_ms - last_sweep_ms_ > 60000) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = now_ms - it->second.at_ms > full_after_ms ? buckets_.erase(it) : std::next(it);
    }
    last_sweep_ms_ = now_ms;
  }
  auto [it, added] = buckets_.try_emplace(address, Bucket{burst_, now_ms});
  Bucket& b = it->second;
  if (!added) {
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) * per_second_ / 1000.0);
    b.at_ms = now_ms;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}
