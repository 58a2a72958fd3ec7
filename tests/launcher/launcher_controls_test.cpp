// What the mouse does to the launcher's buttons and status line.
#include "launcher/launcher_controls.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using C = LauncherControl;

// Close at (0..10), minimise at (20..30), BBS at (40..50) on the row y 0..10,
// the status line below; the age button is loaded too.
LauncherControls Layout() {
  LauncherControls controls;
  auto place = [&](C c, int left) {
    ButtonState& b = controls.button(c);
    b.loaded = true;
    b.rect = SkinRect{left, 0, left + 10, 10};
  };
  place(C::kClose, 0);
  place(C::kMinimize, 20);
  place(C::kBbs, 40);
  place(C::kAge, 60);
  controls.message_rect = SkinRect{0, 20, 100, 30};
  return controls;
}

std::vector<C> Acting(const std::vector<ReleaseStep>& steps) {
  std::vector<C> out;
  for (const ReleaseStep& s : steps) {
    if (s.act) out.push_back(s.control);
  }
  return out;
}

TEST(LauncherControls, AClickActsOnlyWhenReleasedOverTheSameControl) {
  LauncherControls c = Layout();
  PressResult press = c.Press(45, 5, false);
  EXPECT_TRUE(press.redraw);
  EXPECT_TRUE(press.capture);
  EXPECT_FALSE(press.start_drag);
  EXPECT_TRUE(c.button(C::kBbs).pressed);
  std::vector<ReleaseStep> steps = c.Release(46, 6);
  EXPECT_EQ(Acting(steps), std::vector<C>{C::kBbs});
  EXPECT_FALSE(c.AnythingPressed());

  // Press, move off, release: the button is redrawn unpressed and nothing acts.
  c.Press(45, 5, false);
  steps = c.Release(80, 80);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].act);
  EXPECT_FALSE(c.button(C::kBbs).pressed);
}

TEST(LauncherControls, PressOutsideEverythingDragsUnlessMaximised) {
  LauncherControls c = Layout();
  PressResult press = c.Press(90, 5, false);
  EXPECT_TRUE(press.capture);
  EXPECT_TRUE(press.start_drag);
  EXPECT_FALSE(press.redraw);
  EXPECT_TRUE(c.Release(90, 5).empty());

  press = c.Press(90, 5, true);
  EXPECT_FALSE(press.capture);
  EXPECT_FALSE(press.start_drag);
}

TEST(LauncherControls, PressRules) {
  LauncherControls c = Layout();
  // The age button takes presses only in the maximised skin.
  c.Press(65, 5, false);
  EXPECT_FALSE(c.button(C::kAge).pressed);
  c.Press(65, 5, true);
  EXPECT_TRUE(c.button(C::kAge).pressed);
  c.ClearPressed();

  // The close button follows each press; other buttons stay pressed.
  c.Press(5, 5, false);
  c.Press(25, 5, false);  // a second press (a double click lands here too)
  EXPECT_FALSE(c.button(C::kClose).pressed);
  EXPECT_TRUE(c.button(C::kMinimize).pressed);
  c.Press(45, 5, false);
  EXPECT_TRUE(c.button(C::kMinimize).pressed);
  EXPECT_TRUE(c.button(C::kBbs).pressed);
  // Released over BBS: both redraw, only BBS acts; minimise comes first in order.
  const std::vector<ReleaseStep> steps = c.Release(45, 5);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].control, C::kMinimize);
  EXPECT_FALSE(steps[0].act);
  EXPECT_EQ(steps[1].control, C::kBbs);
  EXPECT_TRUE(steps[1].act);

  // Hidden, disabled and unloaded buttons.
  c.button(C::kMinimize).visible = false;
  c.Press(25, 5, false);
  EXPECT_FALSE(c.button(C::kMinimize).pressed);
  c.button(C::kBbs).disabled = true;
  c.Press(45, 5, false);
  EXPECT_TRUE(c.button(C::kBbs).pressed);  // pressed, but a disabled button does not act
  EXPECT_TRUE(Acting(c.Release(45, 5)).empty());
  c.button(C::kClose).loaded = false;  // a switched-off close button is never hit
  EXPECT_TRUE(c.Press(5, 5, false).start_drag);
  c.Release(5, 5);
}

TEST(LauncherControls, TheStatusLineIsPressedAndClickedInItsArea) {
  LauncherControls c = Layout();
  PressResult press = c.Press(50, 25, false);
  EXPECT_TRUE(c.message_pressed);
  EXPECT_FALSE(press.start_drag);
  EXPECT_EQ(Acting(c.Release(51, 26)), std::vector<C>{C::kMessage});
  EXPECT_FALSE(c.message_pressed);
}

TEST(LauncherControls, HoverFollowsThePointerButNotOnTheAgeButton) {
  LauncherControls c = Layout();
  EXPECT_TRUE(c.Hover(25, 5));
  EXPECT_TRUE(c.button(C::kMinimize).hover);
  EXPECT_FALSE(c.Hover(26, 6));  // nothing changed
  EXPECT_TRUE(c.Hover(50, 25));
  EXPECT_FALSE(c.button(C::kMinimize).hover);
  EXPECT_TRUE(c.message_hover);
  c.Hover(65, 5);
  EXPECT_FALSE(c.button(C::kAge).hover);
  EXPECT_FALSE(c.message_hover);
}

TEST(LauncherControls, LostCaptureClearsEveryPressedState) {
  LauncherControls c = Layout();
  EXPECT_FALSE(c.ClearPressed());
  c.Press(25, 5, false);
  c.Press(50, 25, false);
  EXPECT_TRUE(c.ClearPressed());
  EXPECT_FALSE(c.AnythingPressed());
  EXPECT_TRUE(c.Release(25, 5).empty());
}

}  // namespace
