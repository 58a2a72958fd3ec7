// The launcher window's clickable things (its buttons and the status line)
// and what the mouse does to them: hover, press, release, lost capture.
// Portable; the window procedure turns the results into redraws and actions.
#pragma once

#include <array>
#include <vector>

#include "launcher/skin_layout.h"

// In the order a release handles them.
enum class LauncherControl : int {
  kClose = 0,
  kMinimize,
  kCleanCache,
  kGovernment,
  kBbs,
  kCharge,
  kCustomService,
  kRepair,
  kAge,
  kMessage,
};
constexpr int kLauncherControlCount = 10;
constexpr int kLauncherButtonCount = 9;  // all but the message

// What a button knows besides its pictures.
struct ButtonState {
  bool loaded = false;  // a button whose switch is off is never loaded
  bool visible = true;
  bool pressed = false;
  bool hover = false;
  bool disabled = false;
  SkinRect rect;

  bool HitTest(int x, int y) const { return loaded && visible && rect.Contains(x, y); }
};

struct PressResult {
  bool redraw = false;
  bool capture = false;     // the window takes the mouse
  bool start_drag = false;  // ... and drags itself from the press point
};

struct ReleaseStep {
  LauncherControl control;
  bool act;  // still over the control (and enabled): its action runs
};

class LauncherControls {
 public:
  ButtonState& button(LauncherControl c) { return buttons_[static_cast<int>(c)]; }
  const ButtonState& button(LauncherControl c) const { return buttons_[static_cast<int>(c)]; }

  // The status line's area (Config.Messages) and its flags.
  SkinRect message_rect;
  bool message_hover = false;
  bool message_pressed = false;

  // Hover at a client point (normal skin): every button but the age button
  // and the status line follow the point. True when anything changed.
  bool Hover(int x, int y);

  // Press at a client point. The close button's pressed state becomes its hit
  // test; other buttons (the age button only when maximised) become pressed
  // when hit and stay pressed otherwise; the status line when its area is hit.
  // Nothing pressed: drag (normal skin) or nothing (maximised).
  PressResult Press(int x, int y, bool maximised);

  // Release at a client point: every pressed control in release order loses
  // its pressed state (each needs a redraw) and acts when the point still
  // hits it and it is enabled.
  std::vector<ReleaseStep> Release(int x, int y);

  // The mouse capture went elsewhere: nothing stays pressed. True when
  // anything was pressed.
  bool ClearPressed();

  bool AnythingPressed() const;

 private:
  bool Hit(LauncherControl c, int x, int y) const;

  std::array<ButtonState, kLauncherButtonCount> buttons_{};
};
