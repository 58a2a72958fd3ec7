// The browser tests drive the control's thread-affine COM objects from the
// test thread: they pump its messages while they wait.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

namespace browsertest {

// Dispatches this thread's messages for `duration` (at least one round).
inline void Pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(5);
  } while (std::chrono::steady_clock::now() < end);
}

// Pumps until `done` holds; false when `limit` passed first.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Pump(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace browsertest
