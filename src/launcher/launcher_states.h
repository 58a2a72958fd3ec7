// The launcher's state machine: which stage runs, when it moves on, when the
// launcher maximises into its loading skin and when its browser shows.
// Portable: the launcher window drives it once per tick.
#pragma once

#include <cstdint>

#include "launcher/launcher_stages.h"

class ConfigMgr;

// The switches the state machine reads (each false when absent).
struct LauncherOptions {
  bool update_enable = false;                       // Config.Update.Enable
  bool login_enable = false;                        // Config.Login.Enable
  bool always_maximise = false;                     // Config.AlwaysMaxmize
  bool maximise_when_login_success = false;         // Config.MaxmizeWhenLoginSuccess
  bool maximise_when_loading = false;               // Config.MaxmizeWhenLoading
  bool browser_visible_when_login = false;          // Config.WebBrowser.VisibleWhenLogin
  bool browser_visible_when_login_success = false;  // Config.WebBrowser.VisibleWhenLoginSuccess
  bool browser_visible_when_loading = false;        // Config.WebBrowser.VisibleWhenLoading

  static LauncherOptions FromConfig(const ConfigMgr& config);
};

// How long the player control must exist before the launcher maximises for it.
constexpr uint32_t kPlayerControlMaximiseDelayMs = 200;

class LauncherStates {
 public:
  LauncherStates(const LauncherOptions& options, bool login_success)
      : options_(options), login_success_(login_success) {}

  int state() const { return state_; }
  void set_state(int state) { state_ = state; }
  bool login_success() const { return login_success_; }
  bool stage_done() const { return stage_done_; }
  bool game_loaded() const { return game_loaded_; }
  bool player_control_latch() const { return latch_; }

  // One state step. True when the game has loaded in this step: the launcher
  // then hides and ends.
  bool Step(ILauncherStages& stages);

  // Whether the launcher should be in its loading skin. `player_control` says
  // the player control exists inside the page; the first check that sees it
  // takes the time, and one 200 ms or more later latches the rule for good.
  bool MaximiseRuleHolds(bool player_control, uint32_t now_ms);

  bool BrowserShouldBeVisible(bool minimised, bool document_complete) const;

  // The text key of the exit question: a stronger one while an update or the
  // game's loading is still under way.
  const char* ExitQuestionKey() const;

 private:
  // Moves to `next`, then runs its entry action; a failed action ends in 6.
  template <typename Action>
  void Enter(int next, Action action);

  LauncherOptions options_;
  bool login_success_;
  int state_ = kLauncherStarted;
  bool stage_done_ = false;
  bool game_loaded_ = false;
  bool restarting_ = false;
  bool latch_ = false;
  bool player_seen_ = false;
  uint32_t player_seen_at_ = 0;
};
