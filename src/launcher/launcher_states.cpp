/*
 * Moves the launcher through its stages, at most one transition per Step call, with the options
 * choosing the route and ILauncherStages doing the work. With update and login both enabled the
 * states run 0, 1, 3, 2, 4; with both off, 0 then 4. The maximise, browser and exit-question
 * checks read the same state, so their answers change as Step advances.
 */
#include "launcher/launcher_states.h"

#include "config/config_mgr.h"

namespace {

// The result of GetBool is ignored: value starts at 0, so a key it leaves unwritten counts as off.
bool Flag(const ConfigMgr& config, const char* key) {
  uint8_t value = 0;
  config.GetBool(key, value);
  return value != 0;
}

}  // namespace

LauncherOptions LauncherOptions::FromConfig(const ConfigMgr& config) {
  LauncherOptions o;
  o.update_enable = Flag(config, "Config.Update.Enable");
  o.login_enable = Flag(config, "Config.Login.Enable");
  o.always_maximise = Flag(config, "Config.AlwaysMaxmize");
  o.maximise_when_login_success = Flag(config, "Config.MaxmizeWhenLoginSuccess");
  o.maximise_when_loading = Flag(config, "Config.MaxmizeWhenLoading");
  o.browser_visible_when_login = Flag(config, "Config.WebBrowser.VisibleWhenLogin");
  o.browser_visible_when_login_success = Flag(config, "Config.WebBrowser.VisibleWhenLoginSuccess");
  o.browser_visible_when_loading = Flag(config, "Config.WebBrowser.VisibleWhenLoading");
  return o;
}

// A false result from the action ends in kLauncherError, whatever state_ holds by then; after a
// true result, a state set during the action stands.
template <typename Action>
void LauncherStates::Enter(int next, Action action) {
  // The state is entered first: the entry action's own checks (maximise
  // rule, browser visibility) depend on it.
  state_ = next;
  stage_done_ = false;
  if (!action()) state_ = kLauncherError;
}

// Returns true only on the call in which loading completes; game_loaded_ then makes later calls do
// nothing.
bool LauncherStates::Step(ILauncherStages& stages) {
  switch (state_) {
    case kLauncherStarted:
      if (options_.update_enable) {
        Enter(kLauncherSelfUpdate, [&] { return stages.BeginSelfUpdate(); });
      } else {
        stages.ConnectPlatform();
        if (options_.login_enable) {
          Enter(kLauncherLogin, [&] { return stages.EnterLogin(); });
        } else {
          Enter(kLauncherLoading, [&] { return stages.BeginLoading(); });
        }
      }
      break;
    case kLauncherSelfUpdate: {
      if (restarting_) break;
      const bool done = stages.SelfUpdateStep();
      if (!done || state_ != kLauncherSelfUpdate) break;  // a failing step has moved on itself
      stage_done_ = true;
      stages.EndSelfUpdate();
      if (stages.LoaderReplaced()) {
        // The restart closes the launcher; nothing more happens here.
        restarting_ = true;
        stages.RestartLoader();
        break;
      }
      stages.ConnectPlatform();
      if (options_.login_enable) {
        Enter(kLauncherLogin, [&] { return stages.EnterLogin(); });
      } else {
        Enter(kLauncherUpdate, [&] { return stages.BeginUpdate(); });
      }
      break;
    }
    case kLauncherUpdate: {
      const bool done = stages.UpdateStep();
      // state_ is read again after the step, because the step may have changed it and that change
      // must not be overwritten by loading.
      if (!done || state_ != kLauncherUpdate) break;
      stage_done_ = true;
      stages.EndUpdate();
      Enter(kLauncherLoading, [&] { return stages.BeginLoading(); });
      break;
    }
    case kLauncherLogin:
      // Polled on each call; the launcher stays in this state until login_success_ is set.
      if (!login_success_) break;
      if (options_.update_enable) {
        Enter(kLauncherUpdate, [&] { return stages.BeginUpdate(); });
      } else {
        Enter(kLauncherLoading, [&] { return stages.BeginLoading(); });
      }
      break;
    case kLauncherLoading:
      if (game_loaded_) break;
      if (stages.LoadingStep() && state_ == kLauncherLoading) {
        game_loaded_ = true;
        return true;
      }
      break;
    default:  // 6: a stage failed; the window stays until the user closes it
      break;
  }
  return false;
}

// Not a pure query: the first call with player_control starts a timer, and a later one past the
// delay sets latch_, after which the rule holds in every state. A call without player_control does
// not reset the timer, so the delay runs from the first sighting.
bool LauncherStates::MaximiseRuleHolds(bool player_control, uint32_t now_ms) {
  if (options_.always_maximise || latch_) return true;
  if (player_control) {
    if (!player_seen_) {
      player_seen_ = true;
      player_seen_at_ = now_ms;
    } else if (now_ms - player_seen_at_ >= kPlayerControlMaximiseDelayMs) {
      latch_ = true;
      return true;
    }
  }
  if (login_success_ && options_.maximise_when_login_success) return true;
  return state_ == kLauncherLoading && options_.maximise_when_loading;
}

bool LauncherStates::BrowserShouldBeVisible(bool minimised, bool document_complete) const {
  if (minimised || state_ == kLauncherSelfUpdate || !options_.login_enable) return false;
  if (state_ == kLauncherLoading) {
    if (!options_.browser_visible_when_loading) return false;
  } else if (login_success_ && !options_.browser_visible_when_login_success) {
    return false;
  }
  // With browser_visible_when_login set, the browser waits for its document to complete, unless
  // latch_ is set; with it clear, there is no wait.
  return !options_.browser_visible_when_login || document_complete || latch_;
}

const char* LauncherStates::ExitQuestionKey() const {
  // Loading is judged by game_loaded_, since stage_done_ is not set in that state. An unfinished
  // self update gets the plain question.
  if ((state_ == kLauncherUpdate && !stage_done_) || (state_ == kLauncherLoading && !game_loaded_)) {
    return "sure_to_exit_when_loading";
  }
  return "sure_to_exit";
}
