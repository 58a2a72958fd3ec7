// The two threads of a normal run: the launcher thread with its window, and
// the main thread, which owns the hidden game window, waits in a light pump
// while the launcher runs and then hands over to the game.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "gamehost/game_host_win32.h"
#include "launcher/game_updater_win32.h"

struct LauncherStart {
  HINSTANCE instance = nullptr;
  HWND game_window = nullptr;
  std::wstring command_line;
  bool relogin = false;
  bool first_run = false;
};

// What the normal run hands to the services around the launcher. Empty
// hooks do nothing, except the two that default to the game host.
struct GameHostHooks {
  // Sets the process's application user model id.
  std::function<void()> set_app_user_model_id;
  // Installs the player-control activation hook; false ends the run.
  std::function<bool()> install_plugin_hook;
  // One pre-game pass, made whenever the main thread's queue is empty
  // (empty: the game host's, fed from the launcher's to-game event queue).
  std::function<void()> pre_game_pass;
  // Runs the game until the main thread's quit message; returns its code
  // (empty: the game host's game loop).
  std::function<int()> run_game_loop;
};

// The launcher thread's whole life: window, launcher, loop, request flag.
void RunLauncherThread(const LauncherStart& start, const LauncherServices& services);
bool StartLauncherThread(const LauncherStart& start, const LauncherServices& services);
void JoinLauncherThread(ThreadGameUpdater& thread);

// The main thread while the launcher runs: hook, launcher thread, run mark,
// then the pump with its pre-game passes until the launcher asks to start the
// game (true) or to exit (false). WM_QUIT ends the pump at once.
bool RunLauncherPhase(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                      const std::function<void()>& mark_run);

// The normal run from the game window class on: game window (the game
// host's), launcher phase, game loop; the game host is shut down on every way
// out. Returns the exit code (0 unless the game's quit code says otherwise).
int RunLauncherAndGame(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                       const std::function<void()>& mark_run);
