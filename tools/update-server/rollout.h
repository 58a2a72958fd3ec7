// Which release a player is told. Every player of a product has a bucket,
// 0..9999, derived from its IPv4 address and the product name alone: the
// same player keeps its bucket whatever the releases and percentages are, so
// a rollout to P % reaches the players of buckets below P x 100, and raising
// P only adds players. Another product name (a channel) orders the players
// differently.
#pragma once

#include <cstdint>
#include <string>

namespace Rollout {

constexpr uint32_t kBuckets = 10000;  // a percentage in hundredths

// `address` in host byte order.
uint32_t Bucket(uint32_t address, const std::string& product);

// "10", "2.5", "0.25", "100" -> hundredths of a percent (1000, 250, 25,
// 10000). False for anything else: more than two decimals, above 100, signs.
bool ParsePercent(const std::string& text, uint32_t& hundredths);
std::string FormatPercent(uint32_t hundredths);

struct Plan {
  uint32_t announce = 0;    // the release everyone gets
  uint32_t rollout = 0;     // a newer release, or 0
  uint32_t hundredths = 0;  // the share of players that get it

  uint32_t ReleaseFor(uint32_t bucket) const { return rollout != 0 && bucket < hundredths ? rollout : announce; }
};

}  // namespace Rollout
