#include <windows.h>

#include "platform/qq_bridge_win32.h"

namespace {

template <typename Fn>
Fn FindExport(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool LoadMessageLibrary(const std::wstring& path, QQMessageLibrary& out) {
  // The DLL stays loaded for the run: its channel calls back from its own threads.
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return false;
  out.create = FindExport<CreateClientProcMsgObjectFn>(module, "CreateClientProcMsgObject");
  out.release = FindExport<ReleaseClientProcMsgObjectFn>(module, "ReleaseClientProcMsgObject");
  return out.create != nullptr && out.release != nullptr;
}

void SetAppUserModelId(const std::wstring& id) {
  using Fn = HRESULT(WINAPI*)(PCWSTR);
  // Looked up once: older systems have no such function.
  static const Fn set_id = [] {
    HMODULE shell = LoadLibraryW(L"Shell32.dll");
    return shell != nullptr ? FindExport<Fn>(shell, "SetCurrentProcessExplicitAppUserModelID") : nullptr;
  }();
  if (set_id != nullptr) set_id(id.c_str());
}

// The requests come on the platform's threads: they are posted to the
// window's own thread, so a platform thread never waits for it (the main
// thread may itself be waiting in a send to the platform).
void WindowRequest(void* window, QQWindowRequest request) {
  HWND hwnd = static_cast<HWND>(window);
  if (!IsWindow(hwnd)) return;
  switch (request) {
    case QQWindowRequest::kShow: ShowWindowAsync(hwnd, SW_SHOW); break;
    case QQWindowRequest::kHide: ShowWindowAsync(hwnd, SW_HIDE); break;
    case QQWindowRequest::kRaise:
      SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS);
      break;
  }
}

}  // namespace

QQBridgeSystem SystemQQBridge(IUserEnvironment& user,
                              std::function<bool(const std::string& name, const std::wstring& destination)> check_out,
                              std::function<void(const wchar_t* name, const wchar_t* parameter)> post_event) {
  QQBridgeSystem system;
  system.load_message_library = LoadMessageLibrary;
  system.check_out = std::move(check_out);
  system.set_app_user_model_id = SetAppUserModelId;
  system.window_request = WindowRequest;
  system.post_event = std::move(post_event);
  system.user = &user;
  return system;
}
