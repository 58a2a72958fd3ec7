// What the installer and the uninstaller show the user: message boxes and the
// uninstall question (dialog 129). Windows shows them (install_ui_win32.h);
// the decisions behind the question are portable.
#pragma once

#include <string>

// The uninstall question: the texts, the plug-in check box, and what its OK
// button means.
struct UninstallQuestion {
  std::wstring title, text, plugin_text, ok_text, cancel_text;
  std::wstring warning_title, warning_text;
  bool plugin_box_visible = false;
  // The configuration or "/plugin;" already asked for the plug-in to go: the
  // box starts ticked and a ticked box needs no warning.
  bool plugin_removal_asked = false;

  enum class OkAction { kKeepPlugin, kRemovePlugin, kWarnFirst };
  // OK with the box as it is. Only a box the user sees can remove the
  // plug-in, and a ticked box that nobody asked for is confirmed in a
  // warning first (its OK removes the plug-in, its Cancel keeps it).
  OkAction OnOk(bool box_ticked) const {
    if (!box_ticked || !plugin_box_visible) return OkAction::kKeepPlugin;
    return plugin_removal_asked ? OkAction::kRemovePlugin : OkAction::kWarnFirst;
  }
};

enum class UninstallAnswer {
  kCancel,  // nothing is removed
  kKeepPlugin,
  kRemovePlugin,
  kNotShown,  // the dialog could not be shown: the flags stay as they are
};

class IInstallUi {
 public:
  virtual ~IInstallUi() = default;
  // A system-modal box with an OK button and no owner window.
  virtual void ShowMessage(const std::wstring& title, const std::wstring& text) = 0;
  virtual UninstallAnswer AskUninstall(const UninstallQuestion& question) = 0;
};
