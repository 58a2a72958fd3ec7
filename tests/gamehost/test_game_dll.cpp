// A game client for the tests, built in variants: the full one exports all
// ten entry points, TEST_GAME_NO_INIT lacks VelmoraClient_Init, and
// TEST_GAME_MINIMAL has only VelmoraClient_Init and VelmoraClient_DoInitStep.
// A test loads it first itself to configure it and read its journal.
#include <windows.h>

#include <cwchar>

#include "gamehost/game_client_api.h"
#include "test_game_abi.h"

// Plays a scripted game for the host: the entry points record their calls in one journal and take
// their results from one configuration. TestGame_Configure has to come first, because it also
// clears the journal, and the journal's counters decide which step or tick is next. Init hands out
// the handle that DoInitStep checks, and in the fuller variants keeps the window that Activate
// later destroys. The host must pass window messages on to VelmoraClient_WindowProc for the quit
// code to be posted.
#define TEST_EXPORT extern "C" __declspec(dllexport)

namespace {
TestGameConfig g_config;
TestGameJournal g_journal;
// Only the address matters: it is the game handle that Init gives out.
int g_game = 0;
#ifndef TEST_GAME_MINIMAL
HWND g_window = nullptr;
GameEventCallbackFn g_callback = nullptr;
#endif
}  // namespace

TEST_EXPORT void TestGame_Configure(const TestGameConfig* config) {
  g_config = *config;
  g_journal = TestGameJournal{};
}

TEST_EXPORT const TestGameJournal* TestGame_Journal() { return &g_journal; }

#ifndef TEST_GAME_NO_INIT
TEST_EXPORT int32_t VELMORA_CALL VelmoraClient_Init(const GameInitParams* params,
                                                    int32_t* initialized, void** game) {
  ++g_journal.init_calls;
  g_journal.init_window = params->hWnd;
  g_journal.init_host_type = params->nHostType;
  // Copies at most 259 characters, so the last element keeps the zero that TestGame_Configure put
  // there.
  std::wcsncpy(g_journal.init_work_dir, params->pszWorkDir, 259);
#ifndef TEST_GAME_MINIMAL
  g_window = static_cast<HWND>(params->hWnd);
#endif
  *initialized = g_config.set_initialized;
  *game = &g_game;
  return g_config.init_result;
}
#endif

TEST_EXPORT int32_t VELMORA_CALL VelmoraClient_DoInitStep(void* game, int32_t* failed,
                                                          int32_t* done, float* progress) {
  // Counted before the handle check, so the first step is 1 and a call with a wrong handle still
  // uses up a step.
  int32_t step = ++g_journal.step_calls;
  if (game != &g_game) return 99;
  *progress = static_cast<float>(step) / static_cast<float>(g_config.steps_to_done);
  // With the default 0 this never matches, since steps start at 1. A failing step leaves *done
  // unwritten.
  if (step == g_config.fail_at_step) {
    *failed = 1;
    return g_config.fail_result;
  }
  *done = step >= g_config.steps_to_done ? 1 : 0;
  return 0;
}

#ifndef TEST_GAME_MINIMAL
TEST_EXPORT void VELMORA_CALL VelmoraClient_Run(void*) { ++g_journal.run_calls; }

TEST_EXPORT void VELMORA_CALL VelmoraClient_Exit(void*) { ++g_journal.exit_calls; }

TEST_EXPORT intptr_t VELMORA_CALL VelmoraClient_WindowProc(void*, void* window, uint32_t message,
                                                           uintptr_t wparam, intptr_t lparam) {
  if (message >= WM_APP && message < WM_APP + kTestGameProbeCount) {
    // WM_APP + 3 fills slot 3 and returns 103, which shows the caller that its message got here.
    g_journal.events_at_probe[message - WM_APP] = g_journal.fire_event_calls;
    return static_cast<intptr_t>(message - WM_APP + 100);
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(g_config.quit_code);
    return 0;
  }
  return DefWindowProcW(static_cast<HWND>(window), message, wparam, lparam);
}

TEST_EXPORT void VELMORA_CALL VelmoraClient_Activate(void*, int32_t) {
  int32_t ticks = ++g_journal.activate_calls;
  // Equality makes this happen on one tick only; the callback runs while the window still exists.
  if (ticks == g_config.close_after_ticks) {
    if (g_callback != nullptr) g_callback(nullptr, L"Ticked", L"closing");
    DestroyWindow(g_window);
  }
}

TEST_EXPORT void VELMORA_CALL VelmoraClient_DrawToDc(void) {}

TEST_EXPORT void VELMORA_CALL VelmoraClient_FireEvent(void*, const wchar_t* name,
                                                      const wchar_t* param) {
  ++g_journal.fire_event_calls;
  size_t used = std::wcslen(g_journal.events);
  std::swprintf(g_journal.events + used, 1024 - used, L"%ls=%ls;", name,
                param != nullptr ? param : L"(null)");
}

TEST_EXPORT void VELMORA_CALL VelmoraClient_SetFireEventFunction(void*,
                                                                 GameEventCallbackFn callback) {
  ++g_journal.set_fire_event_calls;
  g_callback = callback;
}

TEST_EXPORT void VELMORA_CALL VelmoraClient_SetGameExitFunction(void) {}
#endif
