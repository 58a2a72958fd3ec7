/*
 * Supplies a millisecond tick from the monotonic clock, which changes of the wall time do not
 * move, the local calendar time, and a sleep that outlasts signals.
 */
#include "os/clock.h"

#include <time.h>

namespace os {

uint32_t TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250,000,000 ns give 5250. The value wraps after 2^32 ms, about 49.7 days, so compare
  // ticks by unsigned subtraction.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

LocalTime Now() {
  time_t t = time(nullptr);
  tm parts;
  localtime_r(&t, &parts);
  return {static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
          static_cast<unsigned>(parts.tm_mday),        static_cast<unsigned>(parts.tm_hour),
          static_cast<unsigned>(parts.tm_min),         static_cast<unsigned>(parts.tm_sec)};
}

void SleepMilliseconds(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace os
