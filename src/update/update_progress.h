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

// What the engine's repair has come to: the check of every stored file of
// the release, then the fetch of what it found missing or damaged (the
// download statistics carry that part).
struct RepairReport {
  bool active = false;       // asked for, and the check or its fetch not over
  bool checking = false;     // the check pass runs
  uint64_t check_total = 0;  // bytes the check reads
  uint64_t check_done = 0;
  uint32_t files = 0;      // stored files of the release checked
  uint32_t missing = 0;    // not in the store (or not at the wanted version)
  uint32_t damaged = 0;    // dropped from the store for their CRC-32 or SHA-256
  uint32_t rewritten = 0;  // loose files written again from the store
  uint32_t check_ms = 0;   // how long the check pass took
};

// The space an update needs on the store's volume and what the volume has.
struct DiskSpace {
  uint64_t fetch = 0;    // bytes still to download
  uint64_t scratch = 0;  // room the merge and recompress steps take besides
  uint64_t need = 0;     // fetch + scratch + the configured reserve
  uint64_t available = 0;
  bool known = false;  // the system told the free space
};

}  // namespace FileSystem
