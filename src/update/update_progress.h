// The progress record that the engine's state and statistics queries fill.
#pragma once

#include <cstdint>
#include <cstring>

namespace FileSystem {

struct ProgressRecord {
  uint64_t total = 0;
  uint64_t done = 0;
  uint32_t value = 0;  // a byte count, or the speed as a float, per query
  uint8_t complete = 0;
  uint8_t failed = 0;

  void SetValue(float speed) { std::memcpy(&value, &speed, sizeof(value)); }
  float ValueAsFloat() const {
    float speed;
    std::memcpy(&speed, &value, sizeof(speed));
    return speed;
  }
};

}  // namespace FileSystem
