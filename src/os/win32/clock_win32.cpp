/*
 * Reads the Windows tick counter and local time and sleeps; the tick count wraps to 0 after about
 * 49.7 days.
 */
#include <windows.h>

#include "os/clock.h"

namespace os {

uint32_t TickCount() { return GetTickCount(); }

LocalTime Now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

void SleepMilliseconds(uint32_t ms) { Sleep(ms); }

}  // namespace os
