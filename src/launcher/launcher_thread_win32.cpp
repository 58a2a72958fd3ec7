/*
 * Runs the launcher on a thread of its own while the main thread pumps messages for the hidden
 * game window. The two sides meet in the shared ThreadGameUpdater: the launcher thread leaves its
 * requests there, and the main loop polls them after each pre-game pass. Both hand-over results
 * join the launcher thread before the main thread goes on to the game or to shutdown.
 */
#include "launcher/launcher_thread_win32.h"

#include "config/config_mgr.h"
#include "config/log_mgr.h"

namespace {

// The game host's pre-game pass with the page events waiting for the game.
void GameHostPreGamePass(ThreadGameUpdater& thread) {
  // The lambda empties the thread's event queue when the pass calls it; the strings are moved, not
  // copied.
  PreGamePass([&thread] {
    std::vector<GameEvent> events;
    for (EventPair& pair : thread.TakeGameEvents()) events.push_back({std::move(pair.first), std::move(pair.second)});
    return events;
  });
}

}  // namespace

void RunLauncherThread(const LauncherStart& start, const LauncherServices& services) {
  ThreadGameUpdater& thread = *services.thread;
  GameUpdater updater(services);
  // This function returns nothing, so each failure before the loop is reported through
  // RequestExit.
  if (!RegisterLauncherWindowClass(start.instance)) {
    thread.RequestExit();
    return;
  }
  HWND window = CreateLauncherWindow(start.instance, *services.strings);
  if (window == nullptr) {
    thread.RequestExit();
    UnregisterLauncherWindowClass(start.instance);
    return;
  }
  // The window keeps a bare pointer to this stack object, so the window must be gone before the
  // function returns.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&updater));
  thread.SetLauncherWindow(window);
  if (!updater.Initialise(start.instance, window, start.game_window, start.command_line, start.first_run)) {
    thread.RequestExit();
    // Initialise can fail after the window was already destroyed; a second DestroyWindow would
    // then use a dead handle.
    if (!updater.window_destroyed()) DestroyWindow(window);
    thread.SetLauncherWindow(nullptr);
    UnregisterLauncherWindowClass(start.instance);
    return;
  }
  updater.Activate();
  const bool window_gone = updater.RunLoop();
  updater.Finish(window_gone);
  thread.SetLauncherWindow(nullptr);
  // Comes last because Windows refuses to unregister a class that still has windows.
  UnregisterLauncherWindowClass(start.instance);
}

bool StartLauncherThread(const LauncherStart& start, const LauncherServices& services) {
  ThreadGameUpdater& thread = *services.thread;
  thread.instance = start.instance;
  thread.game_window = start.game_window;
  thread.command_line = start.command_line;
  thread.relogin = start.relogin;
  thread.first_run = start.first_run;
  // The fields above are set before the thread exists, so it can't see them half filled. The
  // lambda copies both structures, but what the pointers in services refer to must outlive the
  // thread.
  return thread.Start([start, services] { RunLauncherThread(start, services); });
}

void JoinLauncherThread(ThreadGameUpdater& thread) { thread.Join(); }

bool RunLauncherPhase(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                      const std::function<void()>& mark_run) {
  // Runs before the thread is started, so a failure here leaves nothing to join.
  if (hooks.install_plugin_hook && !hooks.install_plugin_hook()) {
    LogMgr::Instance().Print(ERR, "Hook plugin failed.");
    return false;
  }
  ThreadGameUpdater& thread = *services.thread;
  if (!StartLauncherThread(start, services)) return false;
  if (mark_run) mark_run();
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // The run ends now; the launcher thread is asked to stop and joined
        // so that nothing it uses is released under it.
        JoinLauncherThread(thread);
        return false;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (hooks.pre_game_pass) {
      hooks.pre_game_pass();
    } else {
      GameHostPreGamePass(thread);
    }
    switch (thread.PollHandOver()) {
      case ThreadGameUpdater::HandOver::kStartGame: JoinLauncherThread(thread); return true;
      case ThreadGameUpdater::HandOver::kExit: JoinLauncherThread(thread); return false;
      case ThreadGameUpdater::HandOver::kWait: break;
    }
    // Keeps the polling loop from using a whole processor core.
    Sleep(1);
  }
}

int RunLauncherAndGame(const LauncherStart& start, const LauncherServices& services, const GameHostHooks& hooks,
                       const std::function<void()>& mark_run) {
  if (!RegisterGameWindowClass(start.instance)) return 0;
  if (hooks.set_app_user_model_id) hooks.set_app_user_model_id();
  LauncherStart launch = start;
  // Replaces whatever window the caller passed in `start`.
  launch.game_window = CreateGameWindow(start.instance);
  int exit_code = 0;
  if (launch.game_window != nullptr && RunLauncherPhase(launch, services, hooks, mark_run)) {
    exit_code = hooks.run_game_loop ? hooks.run_game_loop() : RunGameLoop();
  }
  // Also reached when the window or the launcher phase failed; the exit code is then still 0.
  ShutdownGameHost();
  return exit_code;
}
