/*
 * Supplies the Win32 side of hosting the game: module loading, window services, the window's class
 * and procedure, and the main thread's loop. While the game loads, PreGamePass advances the
 * loading by one step and forwards page events; RunGameLoop then ticks the game and pumps messages
 * until WM_QUIT. Window messages arrive in GameWindowProc, which hands them to the game only while
 * it runs. The class has to be registered before CreateGameWindow, and the window has to reach
 * GameInitializer before the first loading step reads it.
 */
#include "gamehost/game_host_win32.h"

#include <mutex>
#include <utility>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "os/process.h"

const wchar_t kGameWindowClass[] = L"FarHollow";

namespace {

constexpr WORD kLoaderIconId = 107;  // the executable's icon resource
constexpr int kGameWindowWidth = 655;
constexpr int kGameWindowHeight = 424;
constexpr LONG kTickMs = 16;

class Win32GameModuleLoader : public IGameModuleLoader {
 public:
  void* OpenModule(const std::wstring& path) override {
    return reinterpret_cast<void*>(LoadLibraryW(path.c_str()));
  }
  void* FindExport(void* module, const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
  }
  void CloseModule(void* module) override { FreeLibrary(static_cast<HMODULE>(module)); }
  bool IsNt5() override {
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the structure's size is set first. A failed query counts as not
    // NT 5.x.
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5;
  }
};

class Win32GameWindowHost : public IGameWindowHost {
 public:
  bool WindowSize(void* window, int32_t& width, int32_t& height) override {
    RECT rect;
    if (!GetWindowRect(static_cast<HWND>(window), &rect)) return false;
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
    return true;
  }
  void MoveWindowTo(void* window, int32_t left, int32_t top) override {
    // The two zeros are an unused size, ignored because of SWP_NOSIZE.
    SetWindowPos(static_cast<HWND>(window), nullptr, left, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
  }
  void MaximizeHidden(void* window) override {
    ShowWindow(static_cast<HWND>(window), SW_SHOWMAXIMIZED);
    ShowWindow(static_cast<HWND>(window), SW_HIDE);
  }
  std::wstring ExecutablePath() override { return os::ExecutablePath(); }
  bool ChangeCurrentDirectory(const std::wstring& dir) override {
    return SetCurrentDirectoryW(dir.c_str()) != 0;
  }
};

std::mutex g_popup_lock;
std::function<void(bool)> g_popup_visibility;

void SetPopupVisible(bool visible) {
  // The handler is copied under the lock and called outside it, so it may itself call
  // SetGamePopupVisibilityHandler without deadlocking on the non-recursive mutex.
  std::function<void(bool)> handler;
  {
    std::lock_guard<std::mutex> hold(g_popup_lock);
    handler = g_popup_visibility;
  }
  if (handler) handler(visible);
}

// Dispatches every waiting message; true when WM_QUIT came, with its code.
bool DispatchWaitingMessages(int& exit_code) {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit message is not dispatched; its wParam is the value given to PostQuitMessage and
      // becomes the loop's exit code.
      exit_code = static_cast<int>(msg.wParam);
      return true;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return false;
}

}  // namespace

IGameModuleLoader& SystemGameModuleLoader() {
  static Win32GameModuleLoader loader;
  return loader;
}

IGameWindowHost& SystemGameWindowHost() {
  static Win32GameWindowHost host;
  return host;
}

GameDll& GameDll::Instance() {
  static GameDll dll(SystemGameModuleLoader());
  return dll;
}

GameInitializer& GameInitializer::Instance() {
  // GameDll::Instance() is evaluated as an argument, so the DLL object is complete before the
  // initializer that refers to it and is destroyed after it.
  static GameInitializer initializer(GameDll::Instance(), SystemGameWindowHost(),
                                     ConfigMgr::Instance());
  return initializer;
}

bool RegisterGameWindowClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // Without CS_DBLCLKS the window would get no double-click messages.
  wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = GameWindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kLoaderIconId));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kLoaderIconId), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kGameWindowClass;
  return RegisterClassExW(&wc) != 0;
}

void UnregisterGameWindowClass(HINSTANCE instance) {
  UnregisterClassW(kGameWindowClass, instance);
}

HWND CreateGameWindow(HINSTANCE instance) {
  std::wstring title;
  if (!StringMgr::Instance().GetText("game_updater_title", title)) return nullptr;
  // Without WS_VISIBLE the window starts hidden. GameWindowProc already gets messages during this
  // call; while no game runs they go to DefWindowProcW.
  HWND window = CreateWindowExW(0, kGameWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, kGameWindowWidth, kGameWindowHeight,
                                nullptr, nullptr, instance, nullptr);
  if (window != nullptr) GameInitializer::Instance().SetWindows(instance, window);
  return window;
}

LRESULT CALLBACK GameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Done before the message is forwarded, so the pop-up follows the window whether or not the game
  // runs. A maximised window matches neither case and leaves the pop-up as it is.
  if (message == WM_SIZE) {
    if (wparam == SIZE_MINIMIZED) SetPopupVisible(false);
    else if (wparam == SIZE_RESTORED) SetPopupVisible(true);
  }
  GameDll& game = GameDll::Instance();
  if (game.IsRunning()) {
    if (game.HasWindowProc()) {
      return static_cast<LRESULT>(game.WindowProc(window, message, static_cast<uintptr_t>(wparam),
                                                  static_cast<intptr_t>(lparam)));
    }
    // A game without a window procedure leaves the window to the system; its
    // loop still has to end when the window goes.
    if (message == WM_DESTROY) PostQuitMessage(0);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void SetGamePopupVisibilityHandler(std::function<void(bool visible)> handler) {
  std::lock_guard<std::mutex> hold(g_popup_lock);
  g_popup_visibility = std::move(handler);
}

void PreGamePass(const TakeToGameEvents& take_to_game_events) {
  // The step comes first: if it makes the game run, the events taken below are delivered in this
  // same pass. Taken events are not put back, so those that find the game not running are lost.
  GameInitializer::Instance().Step();
  if (!take_to_game_events) return;
  std::vector<GameEvent> events = take_to_game_events();
  GameDll& game = GameDll::Instance();
  for (const GameEvent& event : events) game.FireEvent(event.name.c_str(), event.param.c_str());
}

int RunGameLoop() {
  GameDll& game = GameDll::Instance();
  HWND window = static_cast<HWND>(GameInitializer::Instance().game_window());

  // Handed over before Run, so that events the game fires from Run onwards have a receiver.
  game.SetFireEventFunction(&GameEventCallback);
  game.Run();
  if (window != nullptr) {
    BringWindowToTop(window);
    FLASHWINFO flash{};
    flash.cbSize = sizeof(flash);
    flash.hwnd = window;
    // Flashes caption and taskbar button until the window comes to the foreground; the interval
    // below is in milliseconds.
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    flash.uCount = 0;
    flash.dwTimeout = 1000;
    FlashWindowEx(&flash);
  }

  // FALSE makes an auto-reset timer: the wait that sees it signalled also resets it, so each
  // return for the timer gives one Activate.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer != nullptr) {
    LARGE_INTEGER due;
    // Negative due times are relative, in units of 100 ns.
    due.QuadPart = -1;  // at once
    if (!SetWaitableTimer(timer, &due, kTickMs, nullptr, nullptr, FALSE)) {
      CloseHandle(timer);
      timer = nullptr;
    }
  }
  // Without a timer the wait's time-out stands in for it.
  DWORD handle_count = timer != nullptr ? 1 : 0;
  DWORD timeout = timer != nullptr ? INFINITE : static_cast<DWORD>(kTickMs);

  int exit_code = 0;
  for (;;) {
    // MWMO_INPUTAVAILABLE makes the wait return for input that is already in the queue, even if an
    // earlier call has seen it; otherwise the thread could sleep with messages waiting.
    DWORD wait = MsgWaitForMultipleObjectsEx(handle_count, timer != nullptr ? &timer : nullptr,
                                             timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // The meaning of the result depends on handle_count. With a timer, WAIT_OBJECT_0 is the tick
    // and WAIT_OBJECT_0 + 1 means messages. Without one, WAIT_OBJECT_0 itself means messages and
    // the tick is WAIT_TIMEOUT, hence the check of timer on both sides.
    if ((timer != nullptr && wait == WAIT_OBJECT_0) || (timer == nullptr && wait == WAIT_TIMEOUT)) {
      game.Activate();
      // A tick that takes longer than the period leaves the timer signalled
      // again: messages are taken here too, so input is never starved.
      if (DispatchWaitingMessages(exit_code)) break;
    } else if (wait == WAIT_OBJECT_0 + handle_count) {
      if (DispatchWaitingMessages(exit_code)) break;
    }
  }
  if (timer != nullptr) {
    CancelWaitableTimer(timer);
    CloseHandle(timer);
  }

  game.Unload();
  LogMgr::Instance().Close();
  return exit_code;
}

// RunGameLoop unloads the game on its own way out, so this matters for exits that never got as far
// as the loop.
void ShutdownGameHost() { GameDll::Instance().Unload(); }
