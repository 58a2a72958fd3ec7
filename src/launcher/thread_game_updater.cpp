/*
 * Runs one worker thread and carries requests and events between it and other threads. Flags, the
 * window pointer and both event queues are guarded by one lock; the thread object is not, so Start
 * and Join must not run at the same time. Exit and start-game requests stay set until Reset.
 */
#include "launcher/thread_game_updater.h"

ThreadGameUpdater::~ThreadGameUpdater() { Join(); }

ThreadGameUpdater& ThreadGameUpdater::Instance() {
  static ThreadGameUpdater instance;
  return instance;
}

bool ThreadGameUpdater::Start(std::function<void()> body) {
  // A thread whose body has returned is still joinable, so a second Start fails until Join has
  // run.
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ThreadGameUpdater::Join() {
  if (!thread_.joinable()) return;
  {
    // The lock is dropped before the join: the body needs it to read the flag in QuitRequested,
    // and holding it would block both threads for good. Join waits until the body returns by
    // itself.
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  thread_.join();
  std::lock_guard<std::mutex> hold(lock_);
  // Cleared so that the next body does not see the old quit request.
  quit_ = false;
}

void ThreadGameUpdater::SetLauncherWindow(void* window) {
  std::lock_guard<std::mutex> hold(lock_);
  launcher_window_ = window;
}

void* ThreadGameUpdater::LauncherWindow() {
  std::lock_guard<std::mutex> hold(lock_);
  return launcher_window_;
}

bool ThreadGameUpdater::QuitRequested() {
  std::lock_guard<std::mutex> hold(lock_);
  return quit_;
}

void ThreadGameUpdater::RequestExit() {
  std::lock_guard<std::mutex> hold(lock_);
  exit_ = true;
}

void ThreadGameUpdater::RequestStartGame() {
  std::lock_guard<std::mutex> hold(lock_);
  start_game_ = true;
}

bool ThreadGameUpdater::ExitRequested() {
  std::lock_guard<std::mutex> hold(lock_);
  return exit_;
}

bool ThreadGameUpdater::StartGameRequested() {
  std::lock_guard<std::mutex> hold(lock_);
  return start_game_;
}

ThreadGameUpdater::HandOver ThreadGameUpdater::PollHandOver() {
  std::lock_guard<std::mutex> hold(lock_);
  // Starting the game wins when both requests are set. Polling clears neither.
  if (start_game_) return HandOver::kStartGame;
  if (exit_) return HandOver::kExit;
  return HandOver::kWait;
}

void ThreadGameUpdater::PushPageEvent(std::wstring name, std::wstring parameter) {
  std::lock_guard<std::mutex> hold(lock_);
  page_events_.emplace_back(std::move(name), std::move(parameter));
}

std::deque<EventPair> ThreadGameUpdater::TakePageEvents() {
  std::deque<EventPair> taken;
  std::lock_guard<std::mutex> hold(lock_);
  // Swapping empties the queue in one short step; events keep their order and each is handed out
  // once.
  taken.swap(page_events_);
  return taken;
}

void ThreadGameUpdater::PushGameEvent(std::wstring name, std::wstring parameter) {
  std::lock_guard<std::mutex> hold(lock_);
  game_events_.emplace_back(std::move(name), std::move(parameter));
}

std::deque<EventPair> ThreadGameUpdater::TakeGameEvents() {
  std::deque<EventPair> taken;
  std::lock_guard<std::mutex> hold(lock_);
  taken.swap(game_events_);
  return taken;
}

void ThreadGameUpdater::Reset() {
  // Leaves the thread alone but clears the quit flag, so a running body could miss a pending Join.
  std::lock_guard<std::mutex> hold(lock_);
  launcher_window_ = nullptr;
  quit_ = exit_ = start_game_ = false;
  page_events_.clear();
  game_events_.clear();
}
