// The seam between the launcher window and the work of its stages.
//
// The launcher (its window, skin and state machine) calls ILauncherStages at
// the points where a stage begins, steps, ends or reacts to a button; the
// stage driver does the work and reports through ILauncherView, which the
// launcher implements. Both run on the launcher thread only.
#pragma once

#include <memory>
#include <string>

// Launcher state numbers. There is no state 5.
enum LauncherState : int {
  kLauncherStarted = 0,
  kLauncherSelfUpdate = 1,
  kLauncherUpdate = 2,
  kLauncherLogin = 3,
  kLauncherLoading = 4,
  kLauncherError = 6,
};

class ILauncherView {
 public:
  virtual ~ILauncherView() = default;

  virtual int State() const = 0;
  virtual void SetState(int state) = 0;

  // Progress values 0..1 (clamped); a change redraws only when the filled
  // width of its bar changes.
  virtual float MainProgress() const = 0;
  virtual void SetMainProgress(float value) = 0;
  virtual float SubProgress() const = 0;
  virtual void SetSubProgress(float value) = 0;

  // The status line: the text of `key` with the colours, click behaviour and
  // URL of Config.Messages.<key>. False when the text is missing.
  virtual bool ShowMessage(const char* key) = 0;
  // As ShowMessage with the text used as a format of one integer; nothing
  // changes when the result equals the current text.
  virtual bool ShowMessageNumber(const char* key, int number) = 0;
  // As ShowMessageNumber with two integers, taken in turn.
  virtual bool ShowMessageNumbers(const char* key, int first, int second) { return ShowMessageNumber(key, first); }
  // Whether the skin has a repair button (Config.RepairButton).
  virtual bool HasRepairButton() const { return false; }
  virtual const std::wstring& MessageText() const = 0;

  virtual bool MaximiseRuleHolds() = 0;
  virtual bool IsMaximised() const = 0;
  // Switches to the loading skin when the maximise rule holds; true when the
  // launcher is (now) maximised.
  virtual bool SwitchToLoadingSkin() = 0;
  virtual void HideBrowser() = 0;
  // Starts loading `url` in the launcher's browser; false when it refused.
  virtual bool NavigateBrowser(const std::wstring& url) = 0;

  // The loading error for `code`: the text "loading_game_error" formatted
  // with the code, shown with the look of Config.Messages.loading_game_error;
  // state 6; with a "loading_game_error_title" text also a message box, and
  // the launcher closes. Nothing happens without the text.
  virtual void ShowLoadingError(int code) = 0;

  // Flashes the task-bar button until the window comes to the front.
  virtual void Flash() = 0;
  // Destroys the launcher window: the launcher ends with the exit request.
  virtual void CloseLauncher() = 0;
  // Takes the launcher window (and its browser) off the screen.
  virtual void HideWindow() = 0;
  // Puts it back.
  virtual void ShowWindowAgain() = 0;
  // A system-modal message box with an OK button.
  virtual void ShowBox(const std::wstring& text, const std::wstring& title) = 0;
  // The launcher window's screen rectangle.
  virtual void WindowRect(int& left, int& top, int& right, int& bottom) const = 0;

  virtual const std::wstring& CommandLine() const = 0;
  virtual bool FirstRun() const = 0;
  // The command line holds "Login=success".
  virtual bool LoginSuccess() const = 0;
  // The work directory of the product, ending in '\'.
  virtual const std::wstring& WorkDirectory() const = 0;
};

class ILauncherStages {
 public:
  virtual ~ILauncherStages() = default;

  // At initialisation when the command line holds "Login=success".
  virtual void ReportLoginFromCommandLine() = 0;

  // State 1. A step returns true once the stage is done.
  virtual bool BeginSelfUpdate() = 0;
  virtual bool SelfUpdateStep() = 0;
  virtual void EndSelfUpdate() = 0;
  // The self update fetched a new loader: a restart follows its end.
  virtual bool LoaderReplaced() const = 0;
  virtual void RestartLoader() = 0;

  // State 2.
  virtual bool BeginUpdate() = 0;
  virtual bool UpdateStep() = 0;
  virtual void EndUpdate() = 0;

  // State 4. A step returns true once the game has loaded.
  virtual bool BeginLoading() = 0;
  virtual bool LoadingStep() = 0;

  // State 3: the login page.
  virtual bool EnterLogin() = 0;
  // Before the login page or the first stage after the self update: the
  // game platform's connection.
  virtual void ConnectPlatform() = 0;

  // The clean-cache button.
  virtual void CleanCaches() = 0;
  // The repair button: check every stored file, fetch what is missing or
  // damaged. In the failure state it starts the update stage again.
  virtual void RepairFiles() {}
  // A repair is under way (its button is disabled meanwhile).
  virtual bool Repairing() const { return false; }
};

// What a launcher does until a real stage driver is given: no update, the
// login page without a browser, and no game to load (loading fails).
class IdleLauncherStages : public ILauncherStages {
 public:
  explicit IdleLauncherStages(ILauncherView& view) : view_(view) {}

  void ReportLoginFromCommandLine() override {}
  bool BeginSelfUpdate() override { return true; }
  bool SelfUpdateStep() override { return true; }
  void EndSelfUpdate() override {}
  bool LoaderReplaced() const override { return false; }
  void RestartLoader() override {}
  bool BeginUpdate() override { return true; }
  bool UpdateStep() override { return true; }
  void EndUpdate() override {}
  bool BeginLoading() override { return false; }
  bool LoadingStep() override { return false; }
  bool EnterLogin() override {
    if (!view_.LoginSuccess()) {
      view_.ShowMessage("please_login");
      view_.SetSubProgress(1.0f);
      view_.SetMainProgress(1.0f);
    }
    return true;
  }
  void ConnectPlatform() override {}
  void CleanCaches() override {}

 private:
  ILauncherView& view_;
};
