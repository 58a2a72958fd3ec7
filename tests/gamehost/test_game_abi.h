// What the tests' small game DLLs share with the tests that load them: how
// the game behaves (set before the loader loads it) and what it saw.
#pragma once

#include <cstdint>

struct TestGameConfig {
  int32_t init_result = 0;
  int32_t set_initialized = 1;
  int32_t steps_to_done = 3;       // the step that reports done
  int32_t fail_at_step = 0;        // the step that reports failure (0: none)
  int32_t fail_result = 0;         // that step's result
  int32_t close_after_ticks = 0;   // Activate destroys the window after this many ticks
  int32_t quit_code = 0;           // posted when the window is destroyed
};

// Messages WM_APP + 0 .. WM_APP + 15 record how many events the game had got
// by the time each reached its window procedure.
constexpr uint32_t kTestGameProbeCount = 16;

struct TestGameJournal {
  int32_t init_calls, step_calls, run_calls, exit_calls, activate_calls, fire_event_calls;
  int32_t set_fire_event_calls;
  void* init_window;
  int32_t init_host_type;
  wchar_t init_work_dir[260];
  wchar_t events[1024];  // "name=param;" for each event the game received
  int32_t events_at_probe[kTestGameProbeCount];
};

using TestGameConfigureFn = void (*)(const TestGameConfig*);
using TestGameJournalFn = const TestGameJournal* (*)();
