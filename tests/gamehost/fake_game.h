// A game client made of plain functions, handed to GameDll through a module
// loader that needs no DLL: each test scripts what the game does and reads
// back what the loader asked of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gamehost/game_dll.h"

namespace fakegame {

struct StepResult {
  int32_t result = 0;
  int32_t failed = 0;
  int32_t done = 0;
  float progress = 0.0f;
};

// What the game does and what happened to it. One game at a time.
struct Script {
  int32_t init_result = 0;
  int32_t set_initialized = 1;
  std::vector<StepResult> steps;  // one a call; the last repeats
  std::function<void(const wchar_t*, const wchar_t*)> on_fire_event;

  // Observations.
  std::vector<std::string> calls;
  GameInitParams last_params{};
  std::wstring dll_path;
  std::vector<std::pair<std::wstring, std::wstring>> fired;  // events delivered to the game
  std::vector<uint32_t> messages;
  GameEventCallbackFn callback = nullptr;
  int step_calls = 0;
};

inline Script& Current() {
  static Script script;
  return script;
}

inline int g_game_object = 0;  // the handle the game hands out

inline int32_t VELMORA_CALL Init(const GameInitParams* params, int32_t* initialized, void** game) {
  Script& s = Current();
  s.calls.push_back("Init");
  s.last_params = *params;
  *initialized = s.set_initialized;
  *game = &g_game_object;
  return s.init_result;
}
inline int32_t VELMORA_CALL DoInitStep(void* game, int32_t* failed, int32_t* done, float* progress) {
  Script& s = Current();
  s.calls.push_back("DoInitStep");
  StepResult r = s.steps.empty() ? StepResult{0, 0, 1, 1.0f}
                                 : s.steps[std::min<size_t>(s.step_calls, s.steps.size() - 1)];
  ++s.step_calls;
  *failed = r.failed;
  *done = r.done;
  *progress = r.progress;
  return r.result;
}
inline void VELMORA_CALL Run(void*) { Current().calls.push_back("Run"); }
inline void VELMORA_CALL Exit(void*) { Current().calls.push_back("Exit"); }
inline intptr_t VELMORA_CALL WindowProc(void*, void*, uint32_t message, uintptr_t, intptr_t) {
  Current().messages.push_back(message);
  return 40 + message;
}
inline void VELMORA_CALL Activate(void*, int32_t) { Current().calls.push_back("Activate"); }
inline void VELMORA_CALL FireEvent(void*, const wchar_t* name, const wchar_t* param) {
  Script& s = Current();
  s.fired.emplace_back(name, param != nullptr ? param : L"(null)");
  if (s.on_fire_event) s.on_fire_event(name, param);
}
inline void VELMORA_CALL SetFireEventFunction(void*, GameEventCallbackFn callback) {
  Current().calls.push_back("SetFireEventFunction");
  Current().callback = callback;
}

// Resolves the exports of the fake game, minus those named in `missing`.
class Loader : public IGameModuleLoader {
 public:
  std::set<std::string> missing;
  bool nt5 = false;
  bool load_fails = false;
  int loaded = 0;
  int freed = 0;

  void* OpenModule(const std::wstring& path) override {
    Current().dll_path = path;
    if (load_fails) return nullptr;
    ++loaded;
    return &module_;
  }
  void* FindExport(void* module, const char* name) override {
    if (module != &module_ || missing.count(name) != 0) return nullptr;
    static const std::map<std::string, void*> kExports = {
        {"VelmoraClient_Init", reinterpret_cast<void*>(&Init)},
        {"VelmoraClient_DoInitStep", reinterpret_cast<void*>(&DoInitStep)},
        {"VelmoraClient_Run", reinterpret_cast<void*>(&Run)},
        {"VelmoraClient_Exit", reinterpret_cast<void*>(&Exit)},
        {"VelmoraClient_WindowProc", reinterpret_cast<void*>(&WindowProc)},
        {"VelmoraClient_Activate", reinterpret_cast<void*>(&Activate)},
        {"VelmoraClient_FireEvent", reinterpret_cast<void*>(&FireEvent)},
        {"VelmoraClient_SetFireEventFunction", reinterpret_cast<void*>(&SetFireEventFunction)},
    };
    auto it = kExports.find(name);
    return it == kExports.end() ? nullptr : it->second;
  }
  void CloseModule(void* module) override {
    if (module == &module_) ++freed;
  }
  bool IsNt5() override { return nt5; }

 private:
  int module_ = 0;
};

inline void Reset() { Current() = Script(); }

}  // namespace fakegame
