// Halted rollouts outlive the process: per product, the release whose
// rollout was halted and the share of players it was halted at, one line
// each ("PRODUCT RELEASE HUNDREDTHS") in a file the server rewrites whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct HaltedRollout {
  uint32_t release = 0;
  uint32_t hundredths = 0;
  bool operator==(const HaltedRollout& other) const {
    return release == other.release && hundredths == other.hundredths;
  }
};
using HaltState = std::map<std::string, HaltedRollout>;

// A missing file is an empty state; an unreadable or malformed one is an error.
bool ReadHaltState(const std::string& path, HaltState& out, std::string& error);
// Written to a temporary file and renamed over the old one.
bool WriteHaltState(const std::string& path, const HaltState& state, std::string& error);
