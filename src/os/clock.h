// Time as the loader uses it: a 32-bit millisecond tick that wraps, and the
// broken-down local time of log lines.
#pragma once

#include <cstdint>

namespace os {

// Milliseconds since an arbitrary start (GetTickCount on Windows, the monotonic
// clock on Linux); wraps after about 49 days, so compare by unsigned difference.
uint32_t TickCount();

struct LocalTime {
  unsigned year, month, day, hour, minute, second;
};
LocalTime Now();

void SleepMilliseconds(uint32_t ms);

}  // namespace os
