/*
 * Turns mouse points into changes of the button and status-line flags and tells the caller what to
 * redraw, capture or run. Hover and Press set flags that the skin reads to choose pictures and
 * colours. Release turns the pressed flags into steps in control order, while ClearPressed drops
 * them without an action.
 */
#include "launcher/launcher_controls.h"

namespace {

constexpr LauncherControl kHoverButtons[] = {
    LauncherControl::kClose,  LauncherControl::kMinimize,      LauncherControl::kGovernment, LauncherControl::kBbs,
    LauncherControl::kCharge, LauncherControl::kCustomService, LauncherControl::kCleanCache, LauncherControl::kRepair,
};

}  // namespace

bool LauncherControls::Hit(LauncherControl c, int x, int y) const {
  if (c == LauncherControl::kMessage) return message_rect.Contains(x, y);
  const ButtonState& b = button(c);
  return b.HitTest(x, y);
}

bool LauncherControls::Hover(int x, int y) {
  bool changed = false;
  for (LauncherControl c : kHoverButtons) {
    ButtonState& b = button(c);
    const bool hover = b.HitTest(x, y);
    // Only a change of the flag counts, so moving the mouse within one button asks for no redraw.
    if (hover != b.hover) {
      b.hover = hover;
      changed = true;
    }
  }
  const bool hover = message_rect.Contains(x, y);
  if (hover != message_hover) {
    message_hover = hover;
    changed = true;
  }
  return changed;
}

PressResult LauncherControls::Press(int x, int y, bool maximised) {
  PressResult result;
  ButtonState& close = button(LauncherControl::kClose);
  const bool close_hit = close.HitTest(x, y);
  // Assigned both ways, unlike the other buttons: a press elsewhere clears a close button that was
  // still marked as pressed.
  if (close.pressed != close_hit) {
    close.pressed = close_hit;
    result.redraw = true;
  }
  for (int i = static_cast<int>(LauncherControl::kMinimize); i < kLauncherButtonCount; ++i) {
    const auto c = static_cast<LauncherControl>(i);
    if (c == LauncherControl::kAge && !maximised) continue;
    ButtonState& b = button(c);
    if (!b.pressed && b.HitTest(x, y)) {
      b.pressed = true;
      result.redraw = true;
    }
  }
  if (!message_pressed && message_rect.Contains(x, y)) {
    message_pressed = true;
    result.redraw = true;
  }
  // Flags left by earlier presses count too, so a button that is still pressed prevents a drag
  // even if this point hits nothing.
  if (AnythingPressed()) {
    result.capture = true;
  } else if (!maximised) {
    result.capture = true;
    result.start_drag = true;
  }
  return result;
}

std::vector<ReleaseStep> LauncherControls::Release(int x, int y) {
  std::vector<ReleaseStep> steps;
  for (int i = 0; i < kLauncherControlCount; ++i) {
    const auto c = static_cast<LauncherControl>(i);
    if (c == LauncherControl::kMessage) {
      if (!message_pressed) continue;
      message_pressed = false;
      steps.push_back({c, Hit(c, x, y)});
      continue;
    }
    ButtonState& b = button(c);
    if (!b.pressed) continue;
    b.pressed = false;
    // Press does not look at disabled, so a disabled button can be pressed; its step then comes
    // with act false and only restores the picture.
    steps.push_back({c, !b.disabled && Hit(c, x, y)});
  }
  return steps;
}

bool LauncherControls::ClearPressed() {
  bool any = false;
  for (ButtonState& b : buttons_) {
    any = any || b.pressed;
    b.pressed = false;
  }
  any = any || message_pressed;
  message_pressed = false;
  return any;
}

bool LauncherControls::AnythingPressed() const {
  for (const ButtonState& b : buttons_) {
    if (b.pressed) return true;
  }
  return message_pressed;
}
