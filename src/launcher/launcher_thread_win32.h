// The two threads of a normal run: the launcher thread with its window, and
// the main thread, which owns the hidden game window, waits in a light pump
// while the launcher runs and then hands over to the game.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "launcher/game_updater_win32.h"

extern const wchar_t kGameWindowClass[];  // "FarHollow"

struct LauncherStart {
  HINSTANCE instance = nullptr;
  HWND game_window = nullptr;
  std::wstring command_line;
  bool relogin = false;
  bool first_run = false;
};

// The game host's part in the normal run; every hook may be left empty.
struct GameHostHooks {
  // The game window's procedure (empty: the default one).
  WNDPROC game_window_proc = nullptr;
  // Sets the process's application user model id.
  std::function<void()> set_app_user_model_id;
  // Installs the player-control activation hook; false ends the run.
  std::function<bool()> install_plugin_hook;
  // One pre-game pass, made whenever the main thread's queue is empty
  // (empty: page events for the game are taken and dropped, as no game runs).
  std::function<void()> pre_game_pass;
  // Runs the game until the main thread's quit message; returns its code
  // (empty: messages are dispatched until WM_QUIT).
  std::function<int()> run_game_loop;
};

// Registers the game window class "FarHollow" (double clicks, redraw on
// resizing, icon 107, arrow cursor, black background).
bool RegisterGameWindowClass(HINSTANCE instance, WNDPROC procedure);
// The hidden game window, titled "game_updater_title" (none without that text).
HWND CreateGameWindow(HINSTANCE instance, const StringMgr& strings);

// The launcher thread's whole life: window, launcher, loop, request flag.
void RunLauncherThread(const LauncherStart& start, const LauncherServices& services);
bool StartLauncherThread(const LauncherStart& start, const LauncherServices& services);
void JoinLauncherThread(ThreadGameUpdater& thread);

// The main thread while the launcher runs: hook, launcher thread, run mark,
// then the pump with its pre-game passes until the launcher asks to start the
// game (true) or to exit (false). WM_QUIT ends the pump at once.
bool RunLauncherPhase(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                      const std::function<void()>& mark_run);

// The normal run from the game window class on: game window, launcher phase,
// game loop. Returns the exit code (0 unless the game's quit code says otherwise).
int RunLauncherAndGame(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                       const std::function<void()>& mark_run);
