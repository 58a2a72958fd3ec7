// The hand-over of the game loading between the launcher thread, which asks
// for the game and shows the progress, and the main thread, which loads the
// DLL and steps its initialisation once per pre-game pass.
//
// Launcher thread: RequestLoad once, then Status on every tick.
// Main thread:     SetWindows before the launcher thread starts, Step on
//                  every pre-game pass.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class ConfigMgr;
class GameDll;

// A screen rectangle: left, top, right, bottom.
struct LauncherRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// Where a window of outer size width x height goes to be centred on `rect`
// (integer division truncating toward zero, as the launcher expects).
void CenterOn(const LauncherRect& rect, int32_t width, int32_t height, int32_t& left,
              int32_t& top);

// The main thread's services the first loading step needs.
class IGameWindowHost {
 public:
  virtual ~IGameWindowHost() = default;
  // Outer size of the window; false when it has none.
  virtual bool WindowSize(void* window, int32_t& width, int32_t& height) = 0;
  // Moves the window without repainting it.
  virtual void MoveWindowTo(void* window, int32_t left, int32_t top) = 0;
  // Shows the window maximised and hides it again, so that it is maximised
  // when the game shows it.
  virtual void MaximizeHidden(void* window) = 0;
  // The loader's executable (at most 1023 characters).
  virtual std::wstring ExecutablePath() = 0;
  virtual bool ChangeCurrentDirectory(const std::wstring& dir) = 0;
};

// What the stage driver reads, taken under the lock in one piece.
struct GameLoadStatus {
  bool loading = false;   // requested and not yet ended
  bool failed = false;
  bool finished = false;
  float progress = 0.0f;  // 0 to 1
  int32_t error_code = 0; // 0 none
};

class GameInitializer {
 public:
  GameInitializer(GameDll& game, IGameWindowHost& host, const ConfigMgr& config);
  GameInitializer(const GameInitializer&) = delete;
  GameInitializer& operator=(const GameInitializer&) = delete;

  // The executable's instance and the hidden game window the game will get.
  void SetWindows(void* instance, void* game_window);
  void* instance_handle();
  void* game_window();

  // Asks for the game to be loaded. Refused (false) while a load is under
  // way; the game is loaded at most once, so a second request after the end
  // of the first starts nothing new either.
  bool RequestLoad(const std::wstring& product_name, const std::wstring& work_dir,
                   const std::wstring& login_param, const LauncherRect& launcher,
                   bool maximize);

  // One loading step on the main thread; nothing while no load is under way.
  void Step();

  GameLoadStatus Status();

  // The process-wide instance (Windows).
  static GameInitializer& Instance();

 private:
  void FirstStep();
  void RegularStep();
  void Fail(int32_t error_code);  // under lock_

  GameDll& game_;
  IGameWindowHost& host_;
  const ConfigMgr& config_;

  std::mutex lock_;
  bool loading_ = false;        // m_bLoading
  bool requested_ = false;      // a load was ever requested
  std::wstring product_name_;
  std::wstring work_dir_;
  std::wstring login_param_;
  LauncherRect launcher_;
  bool maximize_ = false;
  void* instance_ = nullptr;
  void* game_window_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
  float progress_ = 0.0f;
  int32_t error_code_ = 0;

  bool started_ = false;        // m_bStarted, main thread only
};
