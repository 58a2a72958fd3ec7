/*
 * Drives the launcher window from preparation to teardown. Initialise sets up the stages, work
 * directory, browser and skin, Activate lets the window handle its own messages, RunLoop
 * alternates between messages, event exchange and Tick, and Finish tells the updater thread
 * whether to start the game or exit. Tick advances the state machine, whose stages report back
 * through the view methods for state, progress and messages. A dialog or a stage can close the
 * window in the middle of a call, so window_destroyed_ is checked again before work goes on.
 */
#include "launcher/game_updater_win32.h"

#include <windowsx.h>

#include <mutex>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "config/resource_mgr.h"
#include "user/user_environment.h"
#include "user/work_directory.h"

const wchar_t kLauncherWindowClass[] = L"Far_Hollow_Game_Loader";

namespace {

constexpr int kInitialWidth = 655;
constexpr int kInitialHeight = 424;
// No caption or frame: the skin draws the whole window, and client coordinates equal window
// coordinates until the loading skin is switched on.
constexpr DWORD kNormalStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;

// Guards g_class_users, the number of successful registrations not yet given back.
std::mutex g_class_lock;
int g_class_users = 0;

}  // namespace

// The stage and browser factories and the message box are not filled in here. Where they are
// empty, Initialise uses the idle stages and the empty browser, and Ask uses the system message
// box.
LauncherServices LauncherServices::Defaults(IUserEnvironment& user) {
  LauncherServices s;
  s.config = &ConfigMgr::Instance();
  s.strings = &StringMgr::Instance();
  s.resources = &ResourceMgr::Instance();
  s.user = &user;
  s.thread = &ThreadGameUpdater::Instance();
  return s;
}

// Only the first user registers the class and only the last one removes it: after two
// registrations and one removal the count is 1 and the class remains. A failed registration leaves
// the count at 0, so the next call tries again.
bool RegisterLauncherWindowClass(HINSTANCE instance) {
  std::lock_guard<std::mutex> hold(g_class_lock);
  if (g_class_users == 0) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = GameUpdater::WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kLauncherIconId));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kLauncherWindowClass;
    if (RegisterClassExW(&wc) == 0) return false;
  }
  ++g_class_users;
  return true;
}

void UnregisterLauncherWindowClass(HINSTANCE instance) {
  std::lock_guard<std::mutex> hold(g_class_lock);
  // A surplus call is ignored, which keeps the count from going negative.
  if (g_class_users == 0) return;
  if (--g_class_users == 0) UnregisterClassW(kLauncherWindowClass, instance);
}

HWND CreateLauncherWindow(HINSTANCE instance, const StringMgr& strings) {
  std::wstring title;
  strings.GetText("game_updater_title", title);
  // The window starts hidden, and its style and size are temporary: Initialise replaces both once
  // the skin's dimensions are known. No object is passed along, so WindowProc uses default
  // handling until the window's user data points to a GameUpdater.
  return CreateWindowExW(0, kLauncherWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         kInitialWidth, kInitialHeight, nullptr, nullptr, instance, nullptr);
}

// --- GameUpdater ------------------------------------------------------------

GameUpdater::GameUpdater(const LauncherServices& services)
    : services_(services),
      config_(*services.config),
      strings_(*services.strings),
      thread_(*services.thread),
      options_(LauncherOptions::FromConfig(*services.config)),
      states_(options_, false),
      skin_(*services.config, *services.strings, *services.resources, controls_) {}

GameUpdater::~GameUpdater() {
  // Messages may still reach the window after this object is gone, so its pointer is taken out of
  // the user data. It is cleared only while it is still this object's, because the window may by
  // then belong to another updater.
  if (window_ != nullptr && !window_destroyed_ && IsWindow(window_) &&
      GetWindowLongPtrW(window_, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  }
  // The stages hold a reference to this object and may use the browser through it, so they go
  // before the browser does.
  stages_.reset();
  if (browser_) browser_->Destroy();
}

// Stops at the first step that fails and returns false; what was created by then is left for
// Finish or the destructor. Redraw does nothing while skin_ready_ is false, so no call on the way
// can draw a skin that is only partly loaded.
bool GameUpdater::Initialise(HINSTANCE instance, HWND window, HWND game_window, const std::wstring& command_line,
                             bool first_run) {
  LogMgr& log = LogMgr::Instance();
  skin_.Release();
  skin_ready_ = false;
  instance_ = instance;
  window_ = window;
  game_window_ = game_window;
  command_line_ = command_line;
  first_run_ = first_run;

  // A case-sensitive search that matches anywhere in the command line.
  const bool login_success = command_line_.find(L"Login=success") != std::wstring::npos;
  states_ = LauncherStates(options_, login_success);
  stages_ = services_.make_stages ? services_.make_stages(*this) : nullptr;
  if (!stages_) stages_ = std::make_unique<IdleLauncherStages>(*this);
  if (login_success) stages_->ReportLoginFromCommandLine();

  ::WorkDirectory work(*services_.user, config_);
  if (!work.PrepareWorkDirectory(L"", work_directory_)) {
    log.Print(ERR, "Prepare work directory failed.");
    return false;
  }

  browser_ = services_.make_browser ? services_.make_browser() : nullptr;
  if (!browser_) browser_ = std::make_unique<NoLauncherBrowser>();
  LauncherBrowserOwner owner;
  owner.instance = instance_;
  owner.window = window_;
  // Events are queued here rather than passed on at once; ExchangeEvents hands them to the thread.
  // An event without a name is dropped, and a missing parameter becomes an empty string.
  owner.fire_game_event = [this](const wchar_t* name, const wchar_t* parameter) {
    if (name != nullptr) fired_events_.emplace_back(name, parameter != nullptr ? parameter : L"");
  };
  if (!browser_->Create(owner)) {
    log.Print(ERR, "Create web browser failed.");
    return false;
  }

  std::string failed_image, error;
  if (!skin_.LoadNormal(window_, failed_image, error)) {
    log.Print(ERR, "Load skin image %s failed: %s.", failed_image.c_str(), error.c_str());
    return false;
  }
  controls_.message_rect = skin_.layout().PlaceArea("Config.Messages");
  ButtonState& clean = controls_.button(LauncherControl::kCleanCache);
  clean.visible = states_.state() == kLauncherLogin;
  controls_.button(LauncherControl::kRepair).visible = RepairButtonVisible();
  skin_ready_ = true;

  const int width = skin_.background_width(), height = skin_.background_height();
  // The changed styles take effect on the frame only with SWP_FRAMECHANGED in the call below. That
  // call also centres the window: a 655 by 424 skin on a 1920 by 1080 screen is placed at (632,
  // 328).
  SetWindowLongPtrW(window_, GWL_EXSTYLE, GetWindowLongPtrW(window_, GWL_EXSTYLE) | WS_EX_LAYERED);
  SetWindowLongPtrW(window_, GWL_STYLE, kNormalStyle);
  SetWindowPos(window_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  ShowWindow(window_, SW_SHOW);
  Redraw();
  browser_->SetRect(BrowserRect());
  if (MaximiseRuleHolds()) SwitchToLoadingSkin();
  return !window_destroyed_;  // a failed switch may have closed the launcher
}

void GameUpdater::Activate() {
  // Set before the window is shown, because WindowProc forwards messages only to an active
  // updater. RunLoop also ends at once without it, so Activate must come first.
  active_ = true;
  ShowWindow(window_, SW_SHOW);
  Redraw();
  Flash();
  BringWindowToTop(window_);
  SetForegroundWindow(window_);
}

// Empties the message queue without waiting. True means WM_QUIT was taken, which HandleMessage
// posts when the window is destroyed. The browser sees each other message first, and one it
// consumes is not dispatched.
bool GameUpdater::PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return true;
    if (!browser_->PreTranslateMessage(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return false;
}

// Carries events both ways: those queued for the page are passed to its OnGameEvent function, then
// those fired by the page go to the thread. In this order an event the page fires while answering
// still leaves in the same round.
void GameUpdater::ExchangeEvents() {
  for (const EventPair& event : thread_.TakePageEvents()) {
    browser_->CallPageFunction(L"OnGameEvent", event.first, event.second);
  }
  while (!fired_events_.empty()) {
    thread_.PushGameEvent(std::move(fired_events_.front().first), std::move(fired_events_.front().second));
    fired_events_.pop_front();
  }
}

// True when the loop ended because the window is gone, false when the thread asked to quit or
// HideLauncher cleared active_. Finish needs this answer to know whether it still has a window to
// destroy.
bool GameUpdater::RunLoop() {
  while (active_) {
    const bool window_gone = PumpMessages();
    const bool quit = window_gone || thread_.QuitRequested();
    // Runs before the quit test, so events that are already waiting are still delivered in the
    // last round.
    ExchangeEvents();
    if (quit) return window_gone;
    Tick();
    // Gives up the processor between rounds, as PumpMessages never blocks.
    Sleep(1);
  }
  return false;
}

void GameUpdater::Finish(bool window_gone) {
  if (states_.game_loaded()) {
    thread_.RequestStartGame();
  } else {
    thread_.RequestExit();
  }
  // Cleared before DestroyWindow, so that WM_DESTROY gets default handling. HandleMessage would
  // post WM_QUIT, which could end a later message loop on this thread.
  active_ = false;
  if (!window_gone && !window_destroyed_ && window_ != nullptr) DestroyWindow(window_);
  window_destroyed_ = true;
  skin_.Release();
  skin_ready_ = false;
  stages_.reset();
  // After HideLauncher this is a second call, so a browser's Destroy has to accept being repeated.
  if (browser_) browser_->Destroy();
}

// One round of work: drag and hover, button states, browser visibility, the skin switch and last
// the state machine. The switch and the state machine can both close the window, hence the check
// after each.
void GameUpdater::Tick() {
  if (!active_ || window_destroyed_) return;
  if (dragging_) {
    POINT cursor;
    GetCursorPos(&cursor);
    // The grip stays under the pointer: gripped at (20, 10) with the pointer now at (500, 300),
    // the window moves to (480, 290).
    SetWindowPos(window_, nullptr, cursor.x - drag_x_, cursor.y - drag_y_, skin_.background_width(),
                 skin_.background_height(), SWP_NOZORDER | SWP_NOACTIVATE);
    browser_->FollowOwner();
  }
  if (!maximised_) {
    // The pointer is polled as well as followed by messages, so a highlight ends even when the
    // pointer leaves without a message.
    POINT cursor;
    GetCursorPos(&cursor);
    ScreenToClient(window_, &cursor);
    Hover(cursor.x, cursor.y);
  } else {
    std::wstring title;
    // Only the maximised window has a title bar in which the page's title can be seen.
    if (browser_->TakeNewTitle(title)) SetWindowTextW(window_, title.c_str());
  }
  if (!maximised_) {
    ButtonState& clean = controls_.button(LauncherControl::kCleanCache);
    const bool visible = states_.state() == kLauncherLogin;
    if (clean.visible != visible) {
      clean.visible = visible;
      Redraw();
    }
    ButtonState& repair = controls_.button(LauncherControl::kRepair);
    const bool repair_visible = RepairButtonVisible();
    const bool repair_disabled = stages_ && stages_->Repairing();
    // Compared first, so that the skin is redrawn on a change and not on every tick.
    if (repair.visible != repair_visible || repair.disabled != repair_disabled) {
      repair.visible = repair_visible;
      repair.disabled = repair_disabled;
      Redraw();
    }
  }
  UpdateBrowserVisibility();
  browser_->NudgeLayout();
  if (!maximised_ && MaximiseRuleHolds()) SwitchToLoadingSkin();
  if (window_destroyed_) return;

  const int before = states_.state();
  const bool game_loaded = states_.Step(*stages_);
  if (window_destroyed_) return;
  if (game_loaded) {
    HideLauncher();
    return;
  }
  // SetState redraws by itself; this covers a state that Step changed directly.
  if (states_.state() != before) Redraw();
}

// Calls Show only when the wanted and the actual visibility differ, so it can run on every tick.
void GameUpdater::UpdateBrowserVisibility() {
  const bool should = states_.BrowserShouldBeVisible(minimised_, browser_->IsDocumentComplete());
  const bool is = browser_->IsVisible();
  if (should && !is) {
    browser_->Show(true);
  } else if (!should && is) {
    browser_->Show(false);
  }
}

// The end of a successful run: the window is hidden but not destroyed, and clearing active_ ends
// RunLoop. Finish destroys the window later.
void GameUpdater::HideLauncher() {
  browser_->Show(false);
  browser_->Destroy();
  SetWindowLongPtrW(window_, GWL_EXSTYLE, GetWindowLongPtrW(window_, GWL_EXSTYLE) & ~WS_EX_LAYERED);
  ShowWindow(window_, SW_HIDE);
  active_ = false;
}

void GameUpdater::Redraw() {
  // These checks let callers ask for a redraw at any time, also before the skin is loaded and
  // after the window is gone.
  if (!skin_ready_ || window_destroyed_ || window_ == nullptr) return;
  HDC dc = GetDC(window_);
  skin_.Draw(window_, dc, states_.state());
  ReleaseDC(window_, dc);
}

// The normal skin takes the area from its layout. The maximised window has a frame, so the client
// area's offset inside the window is passed on: a window at (-8, -8) with its client origin at (0,
// 23) gives (8, 31).
SkinRect GameUpdater::BrowserRect() const {
  if (!maximised_) return skin_.layout().PlaceArea("Config.WebBrowser");
  RECT window_rect{}, client{};
  GetWindowRect(window_, &window_rect);
  GetClientRect(window_, &client);
  POINT origin{0, 0};
  ClientToScreen(window_, &origin);
  int bottom_space = 0;
  {
    int32_t value = 0;
    config_.GetInt("Config.WebBrowser.MaxmizeBottomSpace", value);
    bottom_space = value;
  }
  return LoadingBrowserRect(origin.x - window_rect.left, origin.y - window_rect.top, client.right, client.bottom,
                            bottom_space);
}

// --- ILauncherView ----------------------------------------------------------

void GameUpdater::SetState(int state) {
  if (states_.state() == state) return;
  states_.set_state(state);
  Redraw();
}

void GameUpdater::SetMainProgress(float value) {
  const float old = skin_.main_progress;
  skin_.main_progress = ClampProgress(value);
  const int width = skin_.MainBarWidth();
  // Progress may be reported far more often than the bar visibly moves, so only a change in the
  // filled width causes a redraw.
  if (FilledWidth(width, old) != FilledWidth(width, skin_.main_progress)) Redraw();
}

void GameUpdater::SetSubProgress(float value) {
  const float old = skin_.sub_progress;
  skin_.sub_progress = ClampProgress(value);
  const int width = skin_.SubBarWidth();
  if (FilledWidth(width, old) != FilledWidth(width, skin_.sub_progress)) Redraw();
}

// False when the skin does not accept the key; nothing is redrawn then. The variants with numbers
// redraw only when the skin reports a change, which suits counters that are set repeatedly.
bool GameUpdater::ShowMessage(const char* key) {
  if (!skin_.ShowMessage(key)) return false;
  Redraw();
  return true;
}

bool GameUpdater::ShowMessageNumber(const char* key, int number) {
  bool changed = false;
  if (!skin_.ShowMessageNumber(key, number, changed)) return false;
  if (changed) Redraw();
  return true;
}

bool GameUpdater::ShowMessageNumbers(const char* key, int first, int second) {
  bool changed = false;
  const int numbers[] = {first, second};
  if (!skin_.ShowMessageNumbers(key, numbers, 2, changed)) return false;
  if (changed) Redraw();
  return true;
}

bool GameUpdater::HasRepairButton() const { return controls_.button(LauncherControl::kRepair).loaded; }

// The repair button stands beside the update (and its failure) and the
// login page, where the player waits on the launcher anyway.
bool GameUpdater::RepairButtonVisible() const {
  const int state = states_.state();
  return state == kLauncherUpdate || state == kLauncherError || state == kLauncherLogin;
}

bool GameUpdater::MaximiseRuleHolds() {
  return states_.MaximiseRuleHolds(browser_ && browser_->PlayerControlCreated(), GetTickCount());
}

// Replaces the small skinned window with a framed, maximised one. True when the loading skin is in
// use, also from an earlier call. The images are loaded first, so a failure leaves the window's
// style and size as they were.
bool GameUpdater::SwitchToLoadingSkin() {
  if (maximised_) return true;
  // A switch that failed has shown its error; it is not tried on every tick.
  if (loading_skin_failed_ || !MaximiseRuleHolds()) return false;
  std::string failed_image, error;
  if (!skin_.LoadLoading(window_, failed_image, error)) {
    // Set before the error is shown, since ShowLoadingError may close the launcher and callers
    // then look at window_destroyed_.
    loading_skin_failed_ = true;
    LogMgr::Instance().Print(ERR, "Load skin image %s failed: %s.", failed_image.c_str(), error.c_str());
    ShowLoadingError(1);
    return false;
  }
  SetWindowLongPtrW(window_, GWL_EXSTYLE, GetWindowLongPtrW(window_, GWL_EXSTYLE) & ~WS_EX_LAYERED);
  SetWindowLongPtrW(window_, GWL_STYLE, WS_OVERLAPPEDWINDOW);
  SetWindowPos(window_, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  ShowWindow(window_, SW_SHOWMAXIMIZED);
  // The window's own frame now offers these two buttons.
  controls_.button(LauncherControl::kClose).visible = false;
  controls_.button(LauncherControl::kMinimize).visible = false;

  // The client size is known only after the window was maximised, so the layout and the back
  // buffer are made here.
  RECT client{};
  GetClientRect(window_, &client);
  skin_.layout().UseLoadingSkin(client.right, client.bottom);
  skin_.CreateBackBuffer(client.right, client.bottom);
  // Must precede BrowserRect, which chooses its calculation by this flag. While it was still
  // false, the WM_SIZE sent during maximising left the layout alone.
  maximised_ = true;
  controls_.message_rect = skin_.layout().PlaceArea("Config.Messages");
  browser_->SetRect(BrowserRect());
  Redraw();
  return true;
}

void GameUpdater::HideBrowser() {
  if (browser_) browser_->Show(false);
}

bool GameUpdater::NavigateBrowser(const std::wstring& url) { return browser_ && browser_->Navigate(url); }

// Without the message text nothing happens at all. Without a title the launcher stays open in the
// error state; with one, the box is shown and the launcher closes once it is answered.
void GameUpdater::ShowLoadingError(int code) {
  if (!ShowMessageNumber("loading_game_error", code)) return;
  SetState(kLauncherError);
  std::wstring title;
  if (strings_.GetText("loading_game_error_title", title)) {
    Ask(skin_.message().text, title, MB_OK | MB_SYSTEMMODAL);
    CloseLauncher();
  }
}

void GameUpdater::Flash() {
  FLASHWINFO info{};
  info.cbSize = sizeof(info);
  info.hwnd = window_;
  // Flashes caption and taskbar button until the window comes to the foreground, which Windows may
  // have refused to allow directly.
  info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  info.uCount = 0;
  FlashWindowEx(&info);
}

// DestroyWindow sends WM_DESTROY before it returns. In an active launcher that posts WM_QUIT, and
// RunLoop ends in its next round. The flag is also set here because an inactive launcher does not
// see that message.
void GameUpdater::CloseLauncher() {
  if (window_ == nullptr || window_destroyed_) return;
  DestroyWindow(window_);
  window_destroyed_ = true;
}

// A temporary hiding: unlike HideLauncher it keeps the browser and the loop alive, and
// ShowWindowAgain undoes it.
void GameUpdater::HideWindow() {
  if (window_ == nullptr || window_destroyed_) return;
  if (browser_) browser_->Show(false);
  ShowWindow(window_, SW_HIDE);
}

void GameUpdater::ShowWindowAgain() {
  if (window_ == nullptr || window_destroyed_) return;
  ShowWindow(window_, SW_SHOW);
  if (browser_) UpdateBrowserVisibility();  // as the launcher's state wants it
}

void GameUpdater::ShowBox(const std::wstring& text, const std::wstring& title) {
  Ask(text, title, MB_OK | MB_SYSTEMMODAL);
}

void GameUpdater::WindowRect(int& left, int& top, int& right, int& bottom) const {
  RECT r{};
  GetWindowRect(window_, &r);
  left = r.left;
  top = r.top;
  right = r.right;
  bottom = r.bottom;
}

// --- Window procedure -------------------------------------------------------

LRESULT CALLBACK GameUpdater::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* updater = reinterpret_cast<GameUpdater*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages sent before Activate, after Finish or for a window that is not this updater's get
  // default handling.
  if (updater == nullptr || !updater->active_ || updater->window_ != window) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return updater->HandleMessage(message, wparam, lparam);
}

LRESULT GameUpdater::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // Read as signed values: while the mouse is captured the pointer may be left of or above the
  // window, which gives negative coordinates.
  const int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
  switch (message) {
    case WM_DESTROY:
      window_destroyed_ = true;
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
    case WM_WINDOWPOSCHANGED: browser_->FollowOwner(); break;
    case WM_SIZE:
      // The browser is only hidden here; the layout is not recalculated for the minimised size.
      if (wparam == SIZE_MINIMIZED) {
        browser_->Show(false);
        minimised_ = true;
        break;
      }
      if (wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED) minimised_ = false;
      if (states_.BrowserShouldBeVisible(minimised_, browser_->IsDocumentComplete())) browser_->Show(true);
      if (maximised_) {
        RECT client{};
        GetClientRect(window_, &client);
        // An empty client area would leave no room for a layout or a back buffer, so the previous
        // ones stay.
        if (client.right > 0 && client.bottom > 0) {
          skin_.layout().UseLoadingSkin(client.right, client.bottom);
          skin_.CreateBackBuffer(client.right, client.bottom);
          controls_.message_rect = skin_.layout().PlaceArea("Config.Messages");
        }
        browser_->SetRect(BrowserRect());
      }
      break;
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_ACTIVATEAPP: Redraw(); break;
    case WM_PAINT:
      // Once the player control exists the skin is no longer painted here, and default handling
      // validates the window.
      if (!browser_->PlayerControlCreated()) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window_, &paint);
        if (skin_ready_) skin_.Draw(window_, dc, states_.state());
        EndPaint(window_, &paint);
      }
      break;
    case WM_ERASEBKGND:
      // Leaving the background alone avoids a black flash before the skin is drawn over it.
      if (!browser_->PlayerControlCreated()) return 0;
      break;
    case WM_CLOSE:
      // When confirmed, default handling destroys the window and WM_DESTROY follows. Missing
      // question texts count as consent here, so the window can still be closed.
      if (!ConfirmExit(true)) return 0;
      break;
    case WM_MOUSEMOVE: Hover(x, y); return 0;
    case WM_MOUSELEAVE:
      Hover(-1, -1);  // the pointer is no longer over any control
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: Press(x, y); return 0;
    case WM_LBUTTONUP: Release(x, y); return 0;
    case WM_CAPTURECHANGED:
      if (controls_.ClearPressed()) Redraw();
      // Capture taken by another window ends a drag that would otherwise
      // follow the pointer until the next release over this window.
      if (reinterpret_cast<HWND>(lparam) != window_) dragging_ = false;
      return 0;
    default: break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

void GameUpdater::Hover(int x, int y) {
  if (controls_.Hover(x, y)) Redraw();
}

void GameUpdater::Press(int x, int y) {
  const PressResult result = controls_.Press(x, y, maximised_);
  if (result.redraw) Redraw();
  if (result.start_drag) {
    // The grip point is kept for the whole drag; Tick and Release place the window relative to it.
    dragging_ = true;
    drag_x_ = x;
    drag_y_ = y;
  }
  if (result.capture) SetCapture(window_);
}

// The controls decide what the release means; a step without act changes only the look. The
// actions run first, then the drag is completed and the capture given up.
void GameUpdater::Release(int x, int y) {
  const std::vector<ReleaseStep> steps = controls_.Release(x, y);
  if (!steps.empty()) Redraw();
  for (const ReleaseStep& step : steps) {
    if (!step.act) continue;
    switch (step.control) {
      case LauncherControl::kClose:
        // Here missing question texts mean that the launcher stays open, the opposite of WM_CLOSE.
        if (ConfirmExit(false)) {
          dragging_ = false;
          CloseLauncher();
          return;
        }
        break;
      case LauncherControl::kMinimize: ShowWindow(window_, SW_MINIMIZE); break;
      case LauncherControl::kCleanCache: stages_->CleanCaches(); break;
      case LauncherControl::kRepair: stages_->RepairFiles(); break;
      case LauncherControl::kGovernment: OpenConfiguredPage("Config.GovernmentButton.Url"); break;
      case LauncherControl::kBbs: OpenConfiguredPage("Config.BBSButton.Url"); break;
      case LauncherControl::kCharge: OpenConfiguredPage("Config.ChargeButton.Url"); break;
      case LauncherControl::kCustomService: OpenConfiguredPage("Config.CustomServiceButton.Url"); break;
      case LauncherControl::kAge: ShowAgeTip(); break;
      case LauncherControl::kMessage:
        // A restart takes precedence over a link when the message offers both.
        if (skin_.message().click_to_reboot) {
          stages_->RestartLoader();
        } else if (skin_.message().click_to_open_url && !skin_.message().url.empty()) {
          services_.user->OpenWebPage(skin_.message().url);
        }
        break;
    }
    // The action may have closed the launcher, and neither the remaining steps nor the drag may
    // then touch the window.
    if (window_destroyed_) return;
  }
  if (dragging_) {
    RECT r{};
    GetWindowRect(window_, &r);
    // The release point is relative to the window, so its left edge is added: with the edge at
    // 480, the grip at 20 and a release at 25, the new edge is 485.
    SetWindowPos(window_, nullptr, x + r.left - drag_x_, y + r.top - drag_y_, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    if (browser_->IsVisible()) browser_->FollowOwner();
    dragging_ = false;
  }
  // Comes last because it sends WM_CAPTURECHANGED, whose handler clears the pressed controls and
  // the drag that were needed above.
  ReleaseCapture();
}

int GameUpdater::Ask(const std::wstring& text, const std::wstring& title, UINT type) {
  // A supplied message box replaces the system one and its return value is used in the same way,
  // so it must answer with codes such as IDOK.
  if (services_.message_box) return services_.message_box(window_, text, title, type);
  return MessageBoxW(window_, text.c_str(), title.c_str(), type);
}

// The question depends on the current state. If its text or the title is missing, nothing is asked
// and the caller's default is returned.
bool GameUpdater::ConfirmExit(bool missing_text_is_ok) {
  std::wstring title, text;
  if (!strings_.GetText("sure_to_exit_title", title) || !strings_.GetText(states_.ExitQuestionKey(), text)) {
    return missing_text_is_ok;
  }
  return Ask(text, title, MB_OKCANCEL | MB_SYSTEMMODAL) == IDOK;
}

void GameUpdater::OpenConfiguredPage(const char* key) {
  std::wstring url;
  config_.GetWideString(key, url);
  if (!url.empty()) services_.user->OpenWebPage(url);
}

void GameUpdater::ShowAgeTip() { ShowAgeTipDialog(instance_, window_, strings_); }

// --- Age tip ----------------------------------------------------------------

namespace {

INT_PTR CALLBACK AgeTipProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      // The parameter given to DialogBoxParamW arrives only with this message, so all texts are
      // set here and the pointer is not kept. A missing text leaves the control as the dialog
      // template has it.
      const auto* strings = reinterpret_cast<const StringMgr*>(lparam);
      std::wstring text;
      if (strings->GetText("age_tip_title", text)) SetWindowTextW(dialog, text.c_str());
      // The text control has the id -1; it is the dialog's only static.
      if (strings->GetText("age_tip", text)) {
        SetWindowTextW(FindWindowExW(dialog, nullptr, L"Static", nullptr), text.c_str());
      }
      if (strings->GetText("age_ok", text)) SetDlgItemTextW(dialog, IDOK, text.c_str());
      RECT r{};
      GetWindowRect(dialog, &r);
      // Left plus screen width minus right is the screen width less the dialog's: edges at 100 and
      // 400 on a 1920 wide screen give (1920 - 300) / 2 = 810.
      SetWindowPos(dialog, nullptr, (r.left + GetSystemMetrics(SM_CXSCREEN) - r.right) / 2,
                   (r.top + GetSystemMetrics(SM_CYSCREEN) - r.bottom) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      return TRUE;
    }
    case WM_COMMAND:
      // IDCANCEL also arrives for the Escape key and the close box, so these end the dialog too.
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wparam) == IDOK ? 1 : 0);
        return TRUE;
      }
      break;
    default: break;
  }
  return FALSE;
}

}  // namespace

void ShowAgeTipDialog(HINSTANCE instance, HWND owner, const StringMgr& strings) {
  // The call returns only when the dialog has ended, so the address of the strings stays valid
  // while AgeTipProc uses it.
  DialogBoxParamW(instance, MAKEINTRESOURCEW(kAgeTipDialogId), owner, AgeTipProc, reinterpret_cast<LPARAM>(&strings));
}
