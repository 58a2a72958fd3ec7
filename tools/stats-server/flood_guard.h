// Reports per client address: a token bucket for each, so one address that
// floods the collector is turned away while everyone else is served.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class FloodGuard {
 public:
  // `per_second` tokens come back every second up to `burst`; 0 turns the
  // guard off.
  FloodGuard(double per_second, double burst) : per_second_(per_second), burst_(burst) {}

  // Takes one token for `address` at `now_ms`; false when it has none left.
  bool Allow(const std::string& address, int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    int64_t at_ms;
  };
  double per_second_, burst_;
  std::mutex lock_;
  std::unordered_map<std::string, Bucket> buckets_;
  int64_t last_sweep_ms_ = 0;
};
