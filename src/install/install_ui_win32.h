// The installer's and uninstaller's questions and messages on Windows: system
// message boxes and the uninstall dialog (resource 129 of the executable).
#pragma once

#include "install/install_ui.h"

class WindowsInstallUi : public IInstallUi {
 public:
  // `module`: the HINSTANCE whose resources hold the dialog.
  explicit WindowsInstallUi(void* module) : module_(module) {}
  void ShowMessage(const std::wstring& title, const std::wstring& text) override;
  UninstallAnswer AskUninstall(const UninstallQuestion& question) override;

 private:
  void* module_;
};
