#include <windows.h>

#include <objbase.h>

#include <string>

#include "browser/hook_engine_win32.h"
#include "browser/player_activation.h"
#include "browser/player_control.h"
#include "browser/player_hook_win32.h"
#include "config/resource_mgr.h"

namespace {

using ClassObjectFunction = HRESULT(WINAPI*)(REFCLSID, DWORD, COSERVERINFO*, REFIID, LPVOID*);
using ProgIdFunction = HRESULT(WINAPI*)(LPCOLESTR, LPCLSID);
using DllGetClassObjectFunction = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);

// Written on the main thread while the hooks go in; only read by the
// replacements afterwards.
bool g_installed = false;
DllGetClassObjectFunction g_player_get_class_object = nullptr;
ClassObjectFunction g_system_get_class_object = nullptr;
ProgIdFunction g_system_clsid_from_prog_id = nullptr;

const ClassId& AsClassId(const GUID& guid) { return reinterpret_cast<const ClassId&>(guid); }

HRESULT WINAPI PlayerCLSIDFromProgID(LPCOLESTR prog_id, LPCLSID class_id) {
  switch (RouteProgIdRequest(g_system_clsid_from_prog_id != nullptr, prog_id, class_id)) {
    case HookRoute::kNotRegistered: return REGDB_E_CLASSNOTREG;
    case HookRoute::kPlayer:
      static_assert(sizeof(ClassId) == sizeof(CLSID));
      reinterpret_cast<ClassId&>(*class_id) = kPlayerControlClassId;
      return S_OK;
    case HookRoute::kSystem: break;
  }
  return g_system_clsid_from_prog_id(prog_id, class_id);
}

HRESULT WINAPI PlayerCoGetClassObject(REFCLSID class_id, DWORD context, COSERVERINFO* server, REFIID interface_id,
                                      LPVOID* out) {
  switch (RouteClassObjectRequest(g_system_get_class_object != nullptr, AsClassId(class_id), AsClassId(interface_id))) {
    case HookRoute::kNotRegistered: return REGDB_E_CLASSNOTREG;
    case HookRoute::kSystem: return g_system_get_class_object(class_id, context, server, interface_id, out);
    case HookRoute::kPlayer: break;
  }
  const HRESULT result = g_player_get_class_object != nullptr
                             ? g_player_get_class_object(class_id, interface_id, out)
                             : g_system_get_class_object(class_id, context, server, interface_id, out);
  if (result == S_OK) MarkPlayerControlActivated();
  return result;
}

// The trampoline is stored before the hook is written, so that no call of
// the replaced function finds it unset.
template <class Function>
bool HookOle32(const char* name, Function replacement, Function& original) {
  HMODULE ole32 = GetModuleHandleW(L"Ole32.dll");
  if (ole32 == nullptr) return false;
  void* target = reinterpret_cast<void*>(GetProcAddress(ole32, name));
  if (target == nullptr) return false;
  void* trampoline = nullptr;
  if (CreateHook(target, reinterpret_cast<void*>(replacement), &trampoline) != HookStatus::kOk) return false;
  original = reinterpret_cast<Function>(trampoline);
  return EnableAllHooks() == HookStatus::kOk;
}

}  // namespace

int InstallPlayerHook() {
  if (g_installed) return 1;
  // A copy left by an earlier run still serves when this one cannot be written.
  ResourceMgr::Instance().CheckOut(kPlayerControlDll, kPlayerControlDll);
  // The file just written, by its full path: a DLL of that name elsewhere on
  // the search path is never taken instead.
  wchar_t path[MAX_PATH];
  const std::wstring name(kPlayerControlDll, kPlayerControlDll + sizeof(kPlayerControlDll) - 1);
  const DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH, path, nullptr);
  if (length == 0 || length >= MAX_PATH) return 0;
  HMODULE dll = LoadLibraryW(path);
  if (dll == nullptr) return 0;
  auto entry =
      reinterpret_cast<DllGetClassObjectFunction>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
  if (entry == nullptr) {
    FreeLibrary(dll);
    return 0;
  }
  g_player_get_class_object = entry;
  g_installed = true;

  if (InitializeHooks() != HookStatus::kOk) return 0;
  if (!HookOle32("CoGetClassObject", &PlayerCoGetClassObject, g_system_get_class_object)) return 0;
  if (!HookOle32("CLSIDFromProgID", &PlayerCLSIDFromProgID, g_system_clsid_from_prog_id)) return 0;
  return 1;
}
