// The loaded game client DLL: its ten entry points, the game's handle, the
// running flag and the events waiting for the game.
//
// Every call into the game is made on the main thread. PostEvent alone may be
// called from any thread. The module itself is reached through
// IGameModuleLoader, so that the rules here are the same on every platform.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "gamehost/game_client_api.h"

class IGameModuleLoader {
 public:
  virtual ~IGameModuleLoader() = default;
  // The module at a full path, or null when it cannot be loaded.
  virtual void* OpenModule(const std::wstring& path) = 0;
  // An export by exact name, or null.
  virtual void* FindExport(void* module, const char* name) = 0;
  virtual void CloseModule(void* module) = 0;
  // True on Windows NT 5.x (2000, XP, Server 2003), which take game_xp.dll.
  virtual bool IsNt5() = 0;
};

// An event travelling between loader and game.
struct GameEvent {
  std::wstring name;
  std::wstring param;
};

// The names the loader resolves, in the order of GameDll's entry points.
extern const char* const kGameExportNames[10];

// What the game's events turn into is decided above the game host (pages,
// pop-ups, the platform bridge): GameEventCallback hands each event to this
// handler, on the thread the game called it from. Strings may be null.
using GameEventHandler = std::function<void(const wchar_t* name, const wchar_t* param)>;
void SetGameEventHandler(GameEventHandler handler);

// The function handed to the game through VelmoraClient_SetFireEventFunction.
int VELMORA_CALL GameEventCallback(void* ignored, const wchar_t* name, const wchar_t* param);

// Asked with the module's file name ("game.dll" or "game_xp.dll") before
// it is opened; false keeps it from loading.
using GameModuleCheck = std::function<bool(const std::string& name)>;

namespace FileSystem {
class IFileSystem;
}
// With a publisher key in the configuration, a check that lets the module
// load only when `store()` (the store that installed it; null: none yet)
// verifies downloads and says the module came through verified packages.
// Without a key, no check (an empty function). `config` must outlive the check.
GameModuleCheck VerifiedGameModuleCheck(const class ConfigMgr& config, std::function<FileSystem::IFileSystem*()> store);

class GameDll {
 public:
  explicit GameDll(IGameModuleLoader& loader);
  ~GameDll();
  GameDll(const GameDll&) = delete;
  GameDll& operator=(const GameDll&) = delete;

  // Loads game.dll (game_xp.dll on NT 5.x) from params.pszWorkDir and calls
  // VelmoraClient_Init. 0 on success; 1 when the DLL cannot be loaded or has
  // no VelmoraClient_Init (it is freed again); else the game's own code.
  int32_t Load(const GameInitParams& params);
  // Set before Load; an empty check lets every module load.
  void SetModuleCheck(GameModuleCheck check) { check_ = std::move(check); }
  // VelmoraClient_Exit (when the game was initialised), then frees the DLL.
  void Unload();

  // One VelmoraClient_DoInitStep; 1 without the export or while the game has
  // not set its initialised flag. A step that reports done without error or
  // failure makes the game run.
  int32_t DoInitStep(int32_t& failed, int32_t& done, float& progress);

  // A message to the game window while the game runs: first the oldest
  // posted event, if any, goes to the game, then the message. 0 without the
  // game's window procedure or while it does not run.
  intptr_t WindowProc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);

  // Delivers an event at once when the game runs; drops it otherwise.
  void FireEvent(const wchar_t* name, const wchar_t* param);
  // Queues an event for the game's next window message; any thread. A null
  // name posts nothing, a null parameter becomes empty.
  void PostEvent(const wchar_t* name, const wchar_t* param);

  // The game loop's calls: the first even when the game does not run, the
  // other two only while it runs. Missing exports are skipped.
  void SetFireEventFunction(GameEventCallbackFn callback);
  void Run();
  void Activate();

  bool IsLoaded() const { return module_ != nullptr; }
  bool IsInitialized() const { return initialized_ != 0; }
  bool IsRunning() const { return running_; }
  bool HasInitStep() const { return do_init_step_ != nullptr; }
  bool HasWindowProc() const { return window_proc_ != nullptr; }
  size_t PendingEventCount();

  // The process-wide instance (Windows).
  static GameDll& Instance();

 private:
  template <typename Fn>
  Fn Resolve(const char* name);
  void ClearEntryPoints();

  IGameModuleLoader& loader_;
  GameModuleCheck check_;
  void* module_ = nullptr;
  void* game_ = nullptr;     // m_pGame
  int32_t initialized_ = 0;  // m_nInitialized, written by the game
  bool running_ = false;     // m_bRunning
  bool init_called_ = false;

  VelmoraClientInitFn init_ = nullptr;
  VelmoraClientDoInitStepFn do_init_step_ = nullptr;
  VelmoraClientRunFn run_ = nullptr;
  VelmoraClientExitFn exit_ = nullptr;
  VelmoraClientWindowProcFn window_proc_ = nullptr;
  VelmoraClientActivateFn activate_ = nullptr;
  VelmoraClientDrawToDcFn draw_to_dc_ = nullptr;
  VelmoraClientFireEventFn fire_event_ = nullptr;
  VelmoraClientSetFireEventFunctionFn set_fire_event_function_ = nullptr;
  VelmoraClientSetGameExitFunctionFn set_game_exit_function_ = nullptr;

  // Re-entrant: the game may post from inside an event being delivered.
  std::recursive_mutex pending_lock_;
  std::deque<GameEvent> pending_events_;
};
