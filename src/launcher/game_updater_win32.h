// The launcher window (class "Far_Hollow_Game_Loader") and the object behind
// it: its window procedure, its tick, its skin, its states and the launcher
// surface the stage driver works through. Lives on the launcher thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_controls.h"
#include "launcher/launcher_skin_win32.h"
#include "launcher/launcher_stages.h"
#include "launcher/launcher_states.h"
#include "launcher/thread_game_updater.h"

class ConfigMgr;
class StringMgr;
class ResourceMgr;
class IUserEnvironment;

extern const wchar_t kLauncherWindowClass[];  // "Far_Hollow_Game_Loader"
constexpr int kLauncherIconId = 107;
constexpr int kAgeTipDialogId = 134;

// What a launcher is made with. Empty factories give the launcher without a
// stage driver (IdleLauncherStages) and without a browser.
struct LauncherServices {
  const ConfigMgr* config = nullptr;
  const StringMgr* strings = nullptr;
  ResourceMgr* resources = nullptr;
  IUserEnvironment* user = nullptr;
  ThreadGameUpdater* thread = nullptr;
  std::function<std::unique_ptr<ILauncherStages>(ILauncherView&)> make_stages;
  std::function<std::unique_ptr<ILauncherBrowser>()> make_browser;
  // A message box (text, title, MB_ flags) → its answer; empty: MessageBoxW.
  std::function<int(HWND owner, const std::wstring& text, const std::wstring& title, UINT type)> message_box;

  // The process-wide services and the given user environment.
  static LauncherServices Defaults(IUserEnvironment& user);
};

// Reference-counted registration of the launcher window class.
bool RegisterLauncherWindowClass(HINSTANCE instance);
void UnregisterLauncherWindowClass(HINSTANCE instance);
// The launcher window before its skin: titled "game_updater_title", 655 by 424, hidden.
HWND CreateLauncherWindow(HINSTANCE instance, const StringMgr& strings);

class GameUpdater : public ILauncherView {
 public:
  explicit GameUpdater(const LauncherServices& services);
  ~GameUpdater() override;
  GameUpdater(const GameUpdater&) = delete;
  GameUpdater& operator=(const GameUpdater&) = delete;

  // Sets up states, stage driver, work directory, browser, skin and window.
  // False when anything failed (the reason is logged).
  bool Initialise(HINSTANCE instance, HWND window, HWND game_window, const std::wstring& command_line, bool first_run);
  // Shows the window and makes the launcher active.
  void Activate();
  bool active() const { return active_; }

  // The launcher thread's loop until the launcher ends; true when it ended
  // by WM_QUIT (the window is gone then).
  bool RunLoop();
  // Takes waiting messages; true when WM_QUIT came.
  bool PumpMessages();
  // Page events to the page, the page's events to the game queue.
  void ExchangeEvents();
  // One launcher tick.
  void Tick();
  // After the loop: the start-game or exit request, the window destroyed
  // (unless gone) and everything released.
  void Finish(bool window_gone);

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // ILauncherView.
  int State() const override { return states_.state(); }
  void SetState(int state) override;
  float MainProgress() const override { return skin_.main_progress; }
  void SetMainProgress(float value) override;
  float SubProgress() const override { return skin_.sub_progress; }
  void SetSubProgress(float value) override;
  bool ShowMessage(const char* key) override;
  bool ShowMessageNumber(const char* key, int number) override;
  bool ShowMessageNumbers(const char* key, int first, int second) override;
  bool HasRepairButton() const override;
  const std::wstring& MessageText() const override { return skin_.message().text; }
  bool MaximiseRuleHolds() override;
  bool IsMaximised() const override { return maximised_; }
  bool SwitchToLoadingSkin() override;
  void HideBrowser() override;
  bool NavigateBrowser(const std::wstring& url) override;
  void ShowLoadingError(int code) override;
  void Flash() override;
  void CloseLauncher() override;
  void HideWindow() override;
  void ShowWindowAgain() override;
  void ShowBox(const std::wstring& text, const std::wstring& title) override;
  void WindowRect(int& left, int& top, int& right, int& bottom) const override;
  const std::wstring& CommandLine() const override { return command_line_; }
  bool FirstRun() const override { return first_run_; }
  bool LoginSuccess() const override { return states_.login_success(); }
  const std::wstring& WorkDirectory() const override { return work_directory_; }

  // Seen by tests.
  HWND window() const { return window_; }
  LauncherStates& states() { return states_; }
  LauncherControls& controls() { return controls_; }
  LauncherSkin& skin() { return skin_; }
  bool dragging() const { return dragging_; }
  bool window_destroyed() const { return window_destroyed_; }
  bool minimised() const { return minimised_; }

 private:
  bool RepairButtonVisible() const;
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void Redraw();
  void Hover(int x, int y);
  void Press(int x, int y);
  void Release(int x, int y);
  bool ConfirmExit(bool missing_text_is_ok);
  void OpenConfiguredPage(const char* key);
  void ShowAgeTip();
  void HideLauncher();
  void UpdateBrowserVisibility();
  SkinRect BrowserRect() const;
  int Ask(const std::wstring& text, const std::wstring& title, UINT type);

  LauncherServices services_;
  const ConfigMgr& config_;
  const StringMgr& strings_;
  ThreadGameUpdater& thread_;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HWND game_window_ = nullptr;
  std::wstring command_line_;
  bool first_run_ = false;
  std::wstring work_directory_;

  LauncherOptions options_;
  LauncherStates states_;
  LauncherControls controls_;
  LauncherSkin skin_;
  std::unique_ptr<ILauncherStages> stages_;
  std::unique_ptr<ILauncherBrowser> browser_;
  std::deque<EventPair> fired_events_;  // fired by the page, waiting for the game queue

  bool skin_ready_ = false;
  bool active_ = false;
  bool maximised_ = false;
  bool minimised_ = false;
  bool dragging_ = false;
  bool window_destroyed_ = false;
  bool loading_skin_failed_ = false;
  int drag_x_ = 0, drag_y_ = 0;
};

// The age-tip dialog (resource 134) as a modal box of `owner`.
void ShowAgeTipDialog(HINSTANCE instance, HWND owner, const StringMgr& strings);
