// The meeting point of the main thread and the launcher thread: the launcher
// thread itself, its request flags (quit, exit, start game) and the two event
// queues between page and game. Everything here is guarded by one lock;
// queue contents are moved out under the lock and used outside it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// (name, parameter) of an event between page, launcher and game.
using EventPair = std::pair<std::wstring, std::wstring>;

class ThreadGameUpdater {
 public:
  ThreadGameUpdater() = default;
  ~ThreadGameUpdater();
  ThreadGameUpdater(const ThreadGameUpdater&) = delete;
  ThreadGameUpdater& operator=(const ThreadGameUpdater&) = delete;

  static ThreadGameUpdater& Instance();

  // What the launcher thread is started with. Window and instance handles are
  // kept as opaque pointers: this file is portable.
  void* instance = nullptr;
  void* game_window = nullptr;
  std::wstring command_line;
  bool relogin = false;
  bool first_run = false;

  // Runs `body` on a new launcher thread. False when one is running already.
  bool Start(std::function<void()> body);
  // When a thread exists: asks it to quit, waits for it without time limit
  // and clears the quit request again.
  void Join();
  bool running() const { return thread_.joinable(); }

  // Written by the launcher thread.
  void SetLauncherWindow(void* window);
  void* LauncherWindow();

  bool QuitRequested();
  void RequestExit();
  void RequestStartGame();
  bool ExitRequested();
  bool StartGameRequested();

  // What the main thread's pump does next: go on waiting, or join the
  // launcher thread and start the game or end the run.
  enum class HandOver { kWait, kStartGame, kExit };
  HandOver PollHandOver();

  // Events from the game waiting for the page (oldest first).
  void PushPageEvent(std::wstring name, std::wstring parameter);
  std::deque<EventPair> TakePageEvents();
  // Events the page fired, waiting for the game.
  void PushGameEvent(std::wstring name, std::wstring parameter);
  std::deque<EventPair> TakeGameEvents();

  // Back to the state of a fresh process (flags and queues; no thread may run).
  void Reset();

 private:
  std::mutex lock_;
  std::thread thread_;
  void* launcher_window_ = nullptr;
  bool quit_ = false;
  bool exit_ = false;
  bool start_game_ = false;
  std::deque<EventPair> page_events_;
  std::deque<EventPair> game_events_;
};
