// The launcher's state machine against a stage driver that records the calls
// and answers as each case needs.
#include "launcher/launcher_states.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config_mgr.h"

namespace {

// Stands in for the real stages: most actions append a fixed name to calls, so a test can compare
// the whole run with an expected list. Begin and enter actions all answer begin_ok, step actions
// count down their own counter, and LoaderReplaced answers without leaving a record. The counters
// are used up by a run, so each run needs a fresh object.
class RecordingStages : public ILauncherStages {
 public:
  std::vector<std::string> calls;
  bool begin_ok = true;       // every begin and enter action
  int self_update_steps = 1;  // steps until the stage is done
  int update_steps = 1;
  int loading_steps = 1;
  bool loader_replaced = false;
  // Not owned. The machine it points to must outlive the steps made through this object; null
  // means that no step fails.
  LauncherStates* fail_into = nullptr;  // a step that fails moves the machine to 6 itself

  void ReportLoginFromCommandLine() override { calls.push_back("report-login"); }
  bool BeginSelfUpdate() override { return Begin("begin-self-update"); }
  bool SelfUpdateStep() override { return Step("self-update-step", self_update_steps); }
  void EndSelfUpdate() override { calls.push_back("end-self-update"); }
  bool LoaderReplaced() const override { return loader_replaced; }
  void RestartLoader() override { calls.push_back("restart"); }
  bool BeginUpdate() override { return Begin("begin-update"); }
  bool UpdateStep() override { return Step("update-step", update_steps); }
  void EndUpdate() override { calls.push_back("end-update"); }
  bool BeginLoading() override { return Begin("begin-loading"); }
  bool LoadingStep() override { return Step("loading-step", loading_steps); }
  bool EnterLogin() override { return Begin("enter-login"); }
  void ConnectPlatform() override { calls.push_back("connect"); }
  // No expected list contains "clean", so a call made from the state machine would break the list
  // comparisons.
  void CleanCaches() override { calls.push_back("clean"); }

 private:
  bool Begin(const char* name) {
    calls.push_back(name);
    return begin_ok;
  }
  // The counter comes by reference, so the countdown is kept in the member between calls. On a
  // failure the step still returns true after setting the error state, which checks that the
  // machine keeps that state and does not move on as if the stage had succeeded.
  bool Step(const char* name, int& remaining) {
    calls.push_back(name);
    if (fail_into != nullptr) {
      fail_into->set_state(kLauncherError);
      return true;
    }
    // With a counter of 3 the calls leave 2, 1 and 0 and return false, false, true. A counter of 1
    // is done on its first step.
    return --remaining <= 0;
  }
};

using Calls = std::vector<std::string>;

// Steps until the state stops changing (at most `limit` steps); returns the states seen.
std::vector<int> StepThrough(LauncherStates& states, ILauncherStages& stages, int limit = 10) {
  // Starting with the current state puts the state before the first step into the result, and
  // keeps back() below valid.
  std::vector<int> seen{states.state()};
  // A machine that waits, as on the login page, is still stepped up to the limit, so an action
  // that wrongly repeats shows up as an extra entry in the recorded calls.
  for (int i = 0; i < limit; ++i) {
    if (states.Step(stages)) {
      seen.push_back(-1);  // game loaded
      break;
    }
    // The state is read only after a whole step, so a state entered and left within one step is
    // not listed.
    if (states.state() != seen.back()) seen.push_back(states.state());
  }
  return seen;
}

// Each case gives the two switches, whether a login succeeded, and the exact states and calls
// expected, with -1 for the loaded game. With the update on, "connect" comes only after
// "end-self-update"; with it off, it is the first call.
TEST(LauncherStates, PathsThroughTheStages) {
  struct Case {
    const char* name;
    bool update, login, login_success;
    std::vector<int> states;
    Calls calls;
  } cases[] = {
      {"update and login, logged in",
       true,
       true,
       true,
       {0, 1, 3, 2, 4, -1},
       {"begin-self-update", "self-update-step", "end-self-update", "connect", "enter-login", "begin-update",
        "update-step", "end-update", "begin-loading", "loading-step"}},
      {"update, no login",
       true,
       false,
       false,
       {0, 1, 2, 4, -1},
       {"begin-self-update", "self-update-step", "end-self-update", "connect", "begin-update", "update-step",
        "end-update", "begin-loading", "loading-step"}},
      {"login only, logged in",
       false,
       true,
       true,
       {0, 3, 4, -1},
       {"connect", "enter-login", "begin-loading", "loading-step"}},
      {"nothing but loading", false, false, false, {0, 4, -1}, {"connect", "begin-loading", "loading-step"}},
      {"login page without a login waits there", false, true, false, {0, 3}, {"connect", "enter-login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherOptions options;
    options.update_enable = c.update;
    options.login_enable = c.login;
    LauncherStates states(options, c.login_success);
    RecordingStages stages;
    EXPECT_EQ(StepThrough(states, stages), c.states);
    EXPECT_EQ(stages.calls, c.calls);
  }
}

TEST(LauncherStates, StagesStepUntilDoneAndTheStateIsSetBeforeItsEntryAction) {
  LauncherOptions options;
  options.update_enable = true;
  LauncherStates states(options, false);
  RecordingStages stages;
  stages.self_update_steps = 3;
  stages.update_steps = 2;
  states.Step(stages);
  // The first Step only enters the stage. If it also ran a self-update step, the counter of 3
  // would reach 0 on the third Step and the state check after it would fail.
  EXPECT_EQ(states.state(), kLauncherSelfUpdate);
  EXPECT_FALSE(states.stage_done());
  states.Step(stages);
  states.Step(stages);
  EXPECT_EQ(states.state(), kLauncherSelfUpdate);
  states.Step(stages);  // the third step is done: on to the update
  EXPECT_EQ(states.state(), kLauncherUpdate);
  EXPECT_FALSE(states.stage_done());
  EXPECT_STREQ(states.ExitQuestionKey(), "sure_to_exit_when_loading");
  states.Step(stages);
  EXPECT_EQ(states.state(), kLauncherUpdate);
}

// Covers both ways into state 6: a begin action that returns false, and a step that sets the state
// itself. In the first case state 1 must not show between steps, hence {0, 6}.
TEST(LauncherStates, FailuresEndInStateSix) {
  struct Case {
    const char* name;
    bool begin_fails;
    std::vector<int> states;
  } cases[] = {
      {"the self update cannot begin", true, {0, 6}},
      {"a self-update step reports the update error", false, {0, 1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherOptions options;
    options.update_enable = true;
    LauncherStates states(options, false);
    RecordingStages stages;
    stages.begin_ok = !c.begin_fails;
    if (!c.begin_fails) stages.fail_into = &states;
    EXPECT_EQ(StepThrough(states, stages), c.states);
    // State 6 does nothing more, and closing there asks the plain question.
    const size_t calls = stages.calls.size();
    states.Step(stages);
    EXPECT_EQ(stages.calls.size(), calls);
    EXPECT_STREQ(states.ExitQuestionKey(), "sure_to_exit");
  }
}

TEST(LauncherStates, ARestartAfterTheSelfUpdateHappensOnce) {
  LauncherOptions options;
  options.update_enable = true;
  options.login_enable = true;
  LauncherStates states(options, false);
  RecordingStages stages;
  stages.loader_replaced = true;
  // loader_replaced stays true for all ten steps, so a single "restart" in the list shows that
  // later steps do not ask again. Nor may they go on to the login, although it is enabled.
  StepThrough(states, stages);
  EXPECT_EQ(stages.calls, (Calls{"begin-self-update", "self-update-step", "end-self-update", "restart"}));
  EXPECT_EQ(states.state(), kLauncherSelfUpdate);
}

TEST(LauncherStates, LoadingAsksTheStrongerExitQuestionUntilTheGameHasLoaded) {
  // Relies on the default options having update and login off, so that the first Step goes
  // straight to loading.
  LauncherStates states(LauncherOptions(), false);
  RecordingStages stages;
  stages.loading_steps = 2;
  EXPECT_STREQ(states.ExitQuestionKey(), "sure_to_exit");
  EXPECT_FALSE(states.Step(stages));  // begins loading
  EXPECT_STREQ(states.ExitQuestionKey(), "sure_to_exit_when_loading");
  EXPECT_FALSE(states.Step(stages));
  // Step returns true only on the step that finishes loading, here when the counter goes from 1 to
  // 0; game_loaded() is what keeps the fact afterwards.
  EXPECT_TRUE(states.Step(stages));
  EXPECT_TRUE(states.game_loaded());
  EXPECT_STREQ(states.ExitQuestionKey(), "sure_to_exit");
  EXPECT_FALSE(states.Step(stages));  // loaded once, never again
}

TEST(LauncherStates, MaximiseRule) {
  LauncherOptions always;
  always.always_maximise = true;
  EXPECT_TRUE(LauncherStates(always, false).MaximiseRuleHolds(false, 0));

  LauncherOptions on_login;
  on_login.maximise_when_login_success = true;
  EXPECT_TRUE(LauncherStates(on_login, true).MaximiseRuleHolds(false, 0));
  EXPECT_FALSE(LauncherStates(on_login, false).MaximiseRuleHolds(false, 0));

  LauncherOptions on_loading;
  on_loading.maximise_when_loading = true;
  LauncherStates loading(on_loading, false);
  EXPECT_FALSE(loading.MaximiseRuleHolds(false, 0));
  loading.set_state(kLauncherLoading);
  EXPECT_TRUE(loading.MaximiseRuleHolds(false, 0));

  // The player control: the first sighting takes the time, a check 200 ms
  // later latches the rule for good, even once the control is gone.
  LauncherStates player(LauncherOptions(), false);
  EXPECT_FALSE(player.MaximiseRuleHolds(true, 1000));
  // 1199 - 1000 is 199 ms, one short of the delay; the next check at 1200 reaches exactly 200,
  // which is enough.
  EXPECT_FALSE(player.MaximiseRuleHolds(true, 1199));
  EXPECT_TRUE(player.MaximiseRuleHolds(true, 1200));
  EXPECT_TRUE(player.player_control_latch());
  EXPECT_TRUE(player.MaximiseRuleHolds(false, 5000));
  // The tick counter wrapping around does not lose the delay.
  LauncherStates wrap(LauncherOptions(), false);
  // This tick is 16 ms before the 32-bit counter wraps, so 100 is 116 ms later and still too
  // early, while 200 is 216 ms later.
  EXPECT_FALSE(wrap.MaximiseRuleHolds(true, 0xFFFFFFF0u));
  EXPECT_FALSE(wrap.MaximiseRuleHolds(true, 100));
  EXPECT_TRUE(wrap.MaximiseRuleHolds(true, 200));
}

// The state decides which option counts: VisibleWhenLoading in state 4, VisibleWhenLoginSuccess in
// state 2 after a login. In state 3 VisibleWhenLogin makes the browser wait for its document, and
// without it the browser shows at once. Being minimised hides it even when the document is
// complete.
TEST(LauncherStates, BrowserVisibility) {
  struct Case {
    const char* name;
    bool login_enable, when_login, when_login_success, when_loading;
    bool login_success, minimised, complete;
    int state;
    bool visible;
  } cases[] = {
      {"login page, shown at once", true, false, false, false, false, false, false, 3, true},
      {"login page, waits for its document", true, true, false, false, false, false, false, 3, false},
      {"login page, document complete", true, true, false, false, false, false, true, 3, true},
      {"minimised", true, false, false, false, false, true, true, 3, false},
      {"self update never", true, false, true, true, false, false, true, 1, false},
      {"no login configured", false, false, true, true, false, false, true, 3, false},
      {"loading without VisibleWhenLoading", true, false, true, false, true, false, true, 4, false},
      {"loading with VisibleWhenLoading", true, false, false, true, true, false, true, 4, true},
      {"after a login without VisibleWhenLoginSuccess", true, false, false, true, true, false, true, 2, false},
      {"after a login with VisibleWhenLoginSuccess", true, true, true, false, true, false, true, 2, true},
  };
  for (const Case& c : cases) {
    LauncherOptions o;
    o.login_enable = c.login_enable;
    o.browser_visible_when_login = c.when_login;
    o.browser_visible_when_login_success = c.when_login_success;
    o.browser_visible_when_loading = c.when_loading;
    LauncherStates states(o, c.login_success);
    // Puts the machine straight into the state under test, so no stage has to run.
    states.set_state(c.state);
    EXPECT_EQ(states.BrowserShouldBeVisible(c.minimised, c.complete), c.visible) << c.name;
  }
  // The player control's latch shows a browser that waits for its document.
  LauncherOptions o;
  o.login_enable = true;
  o.browser_visible_when_login = true;
  LauncherStates states(o, false);
  states.set_state(kLauncherLogin);
  // These two calls are made for their side effect: the first sighting at tick 0, then a check 300
  // ms later that sets the latch. Tick 0 must count as a real time, or the second call would be
  // taken as the first sighting.
  states.MaximiseRuleHolds(true, 0);
  states.MaximiseRuleHolds(true, 300);
  EXPECT_TRUE(states.BrowserShouldBeVisible(false, false));
}

TEST(LauncherStates, OptionsComeFromTheConfiguration) {
  // The attribute names are spelled as the options reader expects them. 'TRUE' checks that case
  // does not matter, 'yes' that other words are false, and the attributes left out that a missing
  // one is false.
  const char xml[] =
      "<Config AlwaysMaxmize='TRUE' MaxmizeWhenLoading='true'><Update Enable='true'/><Login Enable='false'/>"
      "<WebBrowser VisibleWhenLogin='true' VisibleWhenLoginSuccess='yes'/></Config>";
  ConfigMgr config;
  ASSERT_TRUE(config.LoadXml(xml, std::strlen(xml)));
  const LauncherOptions o = LauncherOptions::FromConfig(config);
  EXPECT_TRUE(o.update_enable);
  EXPECT_FALSE(o.login_enable);
  EXPECT_TRUE(o.always_maximise);
  EXPECT_FALSE(o.maximise_when_login_success);
  EXPECT_TRUE(o.maximise_when_loading);
  EXPECT_TRUE(o.browser_visible_when_login);
  EXPECT_FALSE(o.browser_visible_when_login_success);  // only "true" counts
  EXPECT_FALSE(o.browser_visible_when_loading);
}

}  // namespace
