// The free space of the volume that holds a path, as the current user may
// use it (quotas and reserved blocks excluded).
//
// Tests set a figure in place of the system's answer, so that a full disk can
// be shown without filling one (the Windows build under Wine among them).
#pragma once

#include <cstdint>

namespace os {

// False when the system cannot tell (no such path, no volume).
bool FreeDiskSpace(const char* path, uint64_t* free_bytes);

// The system's answer alone (one definition per platform).
bool SystemFreeDiskSpace(const char* path, uint64_t* free_bytes);

// From now on FreeDiskSpace answers `free_bytes` for every path; a negative
// value returns to the system's answers.
void SetFreeDiskSpaceForTests(int64_t free_bytes);

}  // namespace os
