// The seam to the launcher's embedded browser: what the launcher window asks
// of it. WebLauncherBrowser implements it over the browser host; a launcher
// given none runs with NoLauncherBrowser, which shows nothing.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "launcher/skin_layout.h"

struct LauncherBrowserOwner {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;  // the launcher window
  // A page fired an event for the game (name, parameter; the parameter may be null).
  std::function<void(const wchar_t* name, const wchar_t* parameter)> fire_game_event;
};

class ILauncherBrowser {
 public:
  virtual ~ILauncherBrowser() = default;

  // Creates the browser hidden, owned by the launcher window, at (0, 0) with
  // 500 by 300 pixels, placed relative to the owner.
  virtual bool Create(const LauncherBrowserOwner& owner) = 0;
  virtual void Destroy() = 0;

  // Starts loading a page; false when the browser refused it.
  virtual bool Navigate(const std::wstring& url) = 0;

  // Offered every message of the launcher thread first; true consumes it.
  virtual bool PreTranslateMessage(MSG& message) = 0;

  virtual void Show(bool show) = 0;
  virtual bool IsVisible() = 0;
  // The browser's rectangle relative to the owner window.
  virtual void SetRect(const SkinRect& rect) = 0;
  // Follows the owner: moves to the position of its rectangle.
  virtual void FollowOwner() = 0;

  virtual bool IsDocumentComplete() = 0;
  // A new document title since the last call.
  virtual bool TakeNewTitle(std::wstring& title) = 0;
  virtual void NudgeLayout() = 0;
  // Calls a function of the page with two string arguments.
  virtual void CallPageFunction(const std::wstring& function, const std::wstring& first,
                                const std::wstring& second) = 0;
  // The player control has been created inside the page.
  virtual bool PlayerControlCreated() = 0;
};

class NoLauncherBrowser : public ILauncherBrowser {
 public:
  bool Create(const LauncherBrowserOwner&) override { return true; }
  void Destroy() override {}
  bool Navigate(const std::wstring&) override { return false; }
  bool PreTranslateMessage(MSG&) override { return false; }
  void Show(bool) override {}
  bool IsVisible() override { return false; }
  void SetRect(const SkinRect&) override {}
  void FollowOwner() override {}
  bool IsDocumentComplete() override { return false; }
  bool TakeNewTitle(std::wstring&) override { return false; }
  void NudgeLayout() override {}
  void CallPageFunction(const std::wstring&, const std::wstring&, const std::wstring&) override {}
  bool PlayerControlCreated() override { return false; }
};
