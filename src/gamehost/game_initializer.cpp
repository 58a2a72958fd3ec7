/*
 * Carries one game load from the launcher thread's request to its end on the main thread.
 * RequestLoad stores the inputs and raises loading_; the first Step places the window, builds the
 * launch record and loads the DLL, and later Steps run one initialisation step each and publish
 * its progress. Status copies the outcome under the same lock_ that guards the inputs. Success and
 * failure both clear loading_, which turns further Steps into no-ops.
 */
#include "gamehost/game_initializer.h"

#include <string>

#include "base/text_convert.h"
#include "config/log_mgr.h"
#include "gamehost/game_dll.h"
#include "gamehost/game_params.h"

// For a rect from 100 to 900 and a width of 655, left is 100 + 145 / 2 = 172. A window wider than
// the rect sticks out on both sides: with right at 700 it is 100 + (-55) / 2 = 73.
void CenterOn(const LauncherRect& rect, int32_t width, int32_t height, int32_t& left,
              int32_t& top) {
  left = rect.left + ((rect.right - rect.left) - width) / 2;
  top = rect.top + ((rect.bottom - rect.top) - height) / 2;
}

GameInitializer::GameInitializer(GameDll& game, IGameWindowHost& host, const ConfigMgr& config)
    : game_(game), host_(host), config_(config) {}

void GameInitializer::SetWindows(void* instance, void* game_window) {
  std::lock_guard<std::mutex> hold(lock_);
  instance_ = instance;
  game_window_ = game_window;
}

void* GameInitializer::instance_handle() {
  std::lock_guard<std::mutex> hold(lock_);
  return instance_;
}

void* GameInitializer::game_window() {
  std::lock_guard<std::mutex> hold(lock_);
  return game_window_;
}

bool GameInitializer::RequestLoad(const std::wstring& product_name, const std::wstring& work_dir,
                                  const std::wstring& login_param, const LauncherRect& launcher,
                                  bool maximize) {
  std::lock_guard<std::mutex> hold(lock_);
  // requested_ is not cleared again, so a request after a failed load is refused too.
  if (loading_ || requested_) return false;
  loading_ = true;
  requested_ = true;
  product_name_ = product_name;
  work_dir_ = work_dir;
  login_param_ = login_param;
  launcher_ = launcher;
  maximize_ = maximize;
  return true;
}

GameLoadStatus GameInitializer::Status() {
  std::lock_guard<std::mutex> hold(lock_);
  GameLoadStatus status;
  status.loading = loading_;
  status.failed = failed_;
  status.finished = finished_;
  status.progress = progress_;
  status.error_code = error_code_;
  return status;
}

void GameInitializer::Step() {
  {
    // Released before the step runs, because both step methods take this non-recursive lock
    // themselves.
    std::lock_guard<std::mutex> hold(lock_);
    if (!loading_) return;
  }
  if (!started_) {
    started_ = true;
    FirstStep();
  } else {
    RegularStep();
  }
}

// Takes no lock, since its callers hold lock_ already. progress_ keeps its last value.
void GameInitializer::Fail(int32_t error_code) {
  loading_ = false;
  failed_ = true;
  error_code_ = error_code;
}

void GameInitializer::FirstStep() {
  // The inputs are copied out: the lock is never held across a call into the game.
  GameLaunchInputs inputs;
  LauncherRect launcher;
  bool maximize;
  {
    std::lock_guard<std::mutex> hold(lock_);
    inputs.instance = instance_;
    inputs.game_window = game_window_;
    inputs.product_name = product_name_;
    inputs.login_param = login_param_;
    inputs.work_dir = work_dir_;
    launcher = launcher_;
    maximize = maximize_;
  }
  inputs.initializer = this;

  // Centred before it is maximised, so that the centred place is the one it returns to when
  // restored.
  int32_t width = 0, height = 0;
  if (inputs.game_window != nullptr && host_.WindowSize(inputs.game_window, width, height)) {
    int32_t left = 0, top = 0;
    CenterOn(launcher, width, height, left, top);
    host_.MoveWindowTo(inputs.game_window, left, top);
  }
  // Maximised now, so that it is maximised when the game shows it.
  if (maximize && inputs.game_window != nullptr) host_.MaximizeHidden(inputs.game_window);

  inputs.exe_path = host_.ExecutablePath();
  // Owns the strings and the server chain that the record points at, so it has to outlive the Load
  // call.
  GameLaunchParams params(inputs, config_);
  if (!params.work_dir().empty()) host_.ChangeCurrentDirectory(params.work_dir());
  std::string ansi_dir;
  ToAnsi(params.work_dir(), ansi_dir);
  LogMgr::Instance().Print(INF, "Run game at %s.", ansi_dir.c_str());

  int32_t result = game_.Load(params.record());
  // On success loading_ stays set, and the next Step goes on with RegularStep.
  if (result != 0) {
    std::lock_guard<std::mutex> hold(lock_);
    Fail(result);
  }
}

void GameInitializer::RegularStep() {
  if (!game_.IsInitialized()) {
    std::lock_guard<std::mutex> hold(lock_);
    loading_ = false;
    if (game_.IsRunning()) {
      progress_ = 1.0f;
      finished_ = true;
    } else {
      failed_ = true;
    }
    return;
  }
  // A game without a step function could never finish its loading: it fails
  // at once instead of holding the launcher forever.
  if (!game_.HasInitStep()) {
    std::lock_guard<std::mutex> hold(lock_);
    Fail(1);
    return;
  }

  int32_t failed = 0, done = 0;
  float progress = 0.0f;
  int32_t result = game_.DoInitStep(failed, done, progress);

  // Locked only after the game's step, so Status on the launcher thread does not wait for it.
  std::lock_guard<std::mutex> hold(lock_);
  // A non-zero result without the failed flag is recorded, but the loading goes on.
  if (result != 0) error_code_ = result;
  if (failed != 0) {
    Fail(result);
    return;
  }
  // The launcher draws it as a bar: keep it within 0..1 (NaN counts as 0).
  if (!(progress >= 0.0f)) progress = 0.0f;
  if (progress > 1.0f) progress = 1.0f;
  progress_ = progress;
  if (game_.IsRunning()) {
    finished_ = true;
    loading_ = false;
  }
}
