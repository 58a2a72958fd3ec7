/*
 * Answers free-space queries from an atomically held override while that is zero or more, even for
 * a null path, and otherwise asks the system.
 */
#include "os/disk_space.h"

#include <atomic>

namespace os {

namespace {
std::atomic<int64_t> g_fake_free{-1};
}  // namespace

bool FreeDiskSpace(const char* path, uint64_t* free_bytes) {
  const int64_t fake = g_fake_free.load();
  if (fake >= 0) {
    *free_bytes = static_cast<uint64_t>(fake);
    return true;
  }
  return path != nullptr && SystemFreeDiskSpace(path, free_bytes);
}

void SetFreeDiskSpaceForTests(int64_t free_bytes) { g_fake_free.store(free_bytes < 0 ? -1 : free_bytes); }

}  // namespace os
