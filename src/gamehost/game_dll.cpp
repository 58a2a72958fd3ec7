/*
 * Loads the game DLL from its work directory, finds its entry points by name and passes the host's
 * calls and events to it. Load first ends the previous game, asks the optional module check, opens
 * the module and calls the game's initialisation; DoInitStep then advances it until running_ is
 * set. Before that, Run, Activate, FireEvent and WindowProc do nothing. Events for the game wait
 * in a locked queue that WindowProc drains, while events from the game go through
 * GameEventCallback to one process-wide handler.
 */
#include "gamehost/game_dll.h"

#include <string>
#include <utility>

#include "base/text_convert.h"
#include "config/log_mgr.h"
#include "config/publisher_key.h"

// Load picks these names by index, so their order must match its Resolve calls.
const char* const kGameExportNames[10] = {
    "VelmoraClient_Init",
    "VelmoraClient_DoInitStep",
    "VelmoraClient_Run",
    "VelmoraClient_Exit",
    "VelmoraClient_WindowProc",
    "VelmoraClient_Activate",
    "VelmoraClient_DrawToDc",
    "VelmoraClient_FireEvent",
    "VelmoraClient_SetFireEventFunction",
    "VelmoraClient_SetGameExitFunction",
};

namespace {

std::mutex g_handler_lock;
GameEventHandler g_handler;

}  // namespace

// A callback that has already copied the old handler may still run it after this returns. An empty
// handler turns delivery off.
void SetGameEventHandler(GameEventHandler handler) {
  std::lock_guard<std::mutex> hold(g_handler_lock);
  g_handler = std::move(handler);
}

int VELMORA_CALL GameEventCallback(void*, const wchar_t* name, const wchar_t* param) {
  GameEventHandler handler;
  {
    std::lock_guard<std::mutex> hold(g_handler_lock);
    handler = g_handler;
  }
  // The handler may post back to the game or start a pop-up: never under the lock.
  if (handler) handler(name, param);
  return 0;
}

// Without a publisher key the check is empty and Load skips it. The returned function refers to
// config, which must outlive it, and asks for the store at each call, so it sees the store current
// at that moment.
GameModuleCheck VerifiedGameModuleCheck(const ConfigMgr& config, std::function<FileSystem::IFileSystem*()> store) {
  if (PublisherKey(config).empty()) return GameModuleCheck();
  return [&config, store = std::move(store)](const std::string& name) {
    return MayRunDeliveredFile(config, store ? store() : nullptr, name);
  };
}

// The loader is kept by reference and must outlive this object, whose destructor still closes the
// module through it.
GameDll::GameDll(IGameModuleLoader& loader) : loader_(loader) {}

GameDll::~GameDll() { Unload(); }

template <typename Fn>
Fn GameDll::Resolve(const char* name) {
  // The cast is unchecked: Fn must be the signature that belongs to the name.
  return reinterpret_cast<Fn>(loader_.FindExport(module_, name));
}

int32_t GameDll::Load(const GameInitParams& params) {
  Unload();

  std::wstring path = params.pszWorkDir != nullptr ? params.pszWorkDir : L"";
  const bool nt5 = loader_.IsNt5();
  // Relies on the trailing separator of the work directory: "D:\Far\" gives "D:\Far\game.dll".
  path += nt5 ? L"game_xp.dll" : L"game.dll";
  std::string ansi_path;
  ToAnsi(path, ansi_path);
  // Runs before the module is opened, because opening a DLL can already execute its code.
  if (check_ && !check_(nt5 ? "game_xp.dll" : "game.dll")) {
    LogMgr::Instance().Print(ERR, "Load game dll %s refused: it did not come through verified packages.",
                             ansi_path.c_str());
    return 1;
  }

  // Without a work directory the name alone would go through the system's
  // library search: never load a game from anywhere but its own folder.
  bool has_folder = params.pszWorkDir != nullptr && params.pszWorkDir[0] != L'\0';
  module_ = has_folder ? loader_.OpenModule(path) : nullptr;
  if (module_ == nullptr) {
    LogMgr::Instance().Print(ERR, "Load game dll %s failed.", ansi_path.c_str());
    return 1;
  }
  LogMgr::Instance().Print(INF, "Load game dll %s success.", ansi_path.c_str());

  init_ = Resolve<VelmoraClientInitFn>(kGameExportNames[0]);
  do_init_step_ = Resolve<VelmoraClientDoInitStepFn>(kGameExportNames[1]);
  run_ = Resolve<VelmoraClientRunFn>(kGameExportNames[2]);
  exit_ = Resolve<VelmoraClientExitFn>(kGameExportNames[3]);
  window_proc_ = Resolve<VelmoraClientWindowProcFn>(kGameExportNames[4]);
  activate_ = Resolve<VelmoraClientActivateFn>(kGameExportNames[5]);
  draw_to_dc_ = Resolve<VelmoraClientDrawToDcFn>(kGameExportNames[6]);
  fire_event_ = Resolve<VelmoraClientFireEventFn>(kGameExportNames[7]);
  set_fire_event_function_ = Resolve<VelmoraClientSetFireEventFunctionFn>(kGameExportNames[8]);
  set_game_exit_function_ = Resolve<VelmoraClientSetGameExitFunctionFn>(kGameExportNames[9]);

  // Only this export is required here; calls through the others test for null first.
  if (init_ == nullptr) {
    Unload();
    return 1;
  }
  // Set before the call, so Unload runs the game's exit even when initialisation returns an error.
  init_called_ = true;
  return init_(&params, &initialized_, &game_);
}

void GameDll::Unload() {
  // A game whose initialisation never ran has nothing to end.
  if (exit_ != nullptr && init_called_) exit_(game_);
  ClearEntryPoints();
  if (module_ != nullptr) {
    loader_.CloseModule(module_);
    module_ = nullptr;
  }
  game_ = nullptr;
  initialized_ = 0;
  running_ = false;
  init_called_ = false;
}

void GameDll::ClearEntryPoints() {
  init_ = nullptr;
  do_init_step_ = nullptr;
  run_ = nullptr;
  exit_ = nullptr;
  window_proc_ = nullptr;
  activate_ = nullptr;
  draw_to_dc_ = nullptr;
  fire_event_ = nullptr;
  set_fire_event_function_ = nullptr;
  set_game_exit_function_ = nullptr;
}

int32_t GameDll::DoInitStep(int32_t& failed, int32_t& done, float& progress) {
  if (do_init_step_ == nullptr || initialized_ == 0) return 1;
  int32_t result = do_init_step_(game_, &failed, &done, &progress);
  // A step with result 0, done 1 and failed 0 starts the game; with done 0 the caller has to step
  // again.
  if (result == 0 && done != 0 && failed == 0) running_ = true;
  return result;
}

intptr_t GameDll::WindowProc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window_proc_ == nullptr || !running_) return 0;
  {
    // Delivers at most one event per message, so three queued events need three messages. The lock
    // is recursive because the game may post an event or re-enter here while handling one; the
    // event leaves the queue first, so a nested call cannot deliver it twice.
    std::lock_guard<std::recursive_mutex> hold(pending_lock_);
    if (!pending_events_.empty()) {
      GameEvent event = std::move(pending_events_.front());
      pending_events_.pop_front();
      FireEvent(event.name.c_str(), event.param.c_str());
    }
  }
  return window_proc_(game_, window, message, wparam, lparam);
}

// Calls the game at once on the caller's thread and drops the event when the game is not running;
// PostEvent queues it instead.
void GameDll::FireEvent(const wchar_t* name, const wchar_t* param) {
  if (fire_event_ != nullptr && running_) fire_event_(game_, name, param);
}

void GameDll::PostEvent(const wchar_t* name, const wchar_t* param) {
  if (name == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(pending_lock_);
  pending_events_.push_back(GameEvent{name, param != nullptr ? param : L""});
}

size_t GameDll::PendingEventCount() {
  std::lock_guard<std::recursive_mutex> hold(pending_lock_);
  return pending_events_.size();
}

void GameDll::SetFireEventFunction(GameEventCallbackFn callback) {
  // Does not need running_, so the callback can be set before the initialisation steps finish.
  if (set_fire_event_function_ != nullptr) set_fire_event_function_(game_, callback);
}

void GameDll::Run() {
  if (run_ != nullptr && running_) run_(game_);
}

void GameDll::Activate() {
  if (activate_ != nullptr && running_) activate_(game_, 0);
}
