// The launcher window's browser: ILauncherBrowser over the browser host.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "browser/web_browser_win32.h"
#include "launcher/launcher_browser.h"

// Owns the browser host by value and keeps copies of the owner record and rectangle beside it,
// since both are needed after Create and SetRect have returned.
class WebLauncherBrowser : public ILauncherBrowser {
 public:
  bool Create(const LauncherBrowserOwner& owner) override;
  void Destroy() override;
  bool Navigate(const std::wstring& url) override;
  bool PreTranslateMessage(MSG& message) override;
  void Show(bool show) override;
  bool IsVisible() override;
  void SetRect(const SkinRect& rect) override;
  void FollowOwner() override;
  bool IsDocumentComplete() override;
  bool TakeNewTitle(std::wstring& title) override;
  void NudgeLayout() override;
  void CallPageFunction(const std::wstring& function, const std::wstring& first, const std::wstring& second) override;
  bool PlayerControlCreated() override;

  WebBrowser& browser() { return browser_; }

 private:
  WebBrowser browser_;
  // The page event callback reads this copy, so it must stay valid while the browser exists.
  LauncherBrowserOwner owner_;
  SkinRect rect_;
};
