/*
 * Adapts the launcher's browser interface to the browser host, mostly by forwarding calls and
 * turning the host's integer results into bool. Create hands the host a callback and this object's
 * address, so events fired by the page travel back to the owner's fire_game_event. SetRect stores
 * the rectangle whose corner FollowOwner uses again later.
 */
#include "launcher/web_launcher_browser_win32.h"

#include "browser/player_activation.h"

namespace {
// Created hidden at (0, 0) relative to the launcher window; the skin gives
// the real rectangle later.
constexpr int kInitialWidth = 500;
constexpr int kInitialHeight = 300;
}  // namespace

bool WebLauncherBrowser::Create(const LauncherBrowserOwner& owner) {
  owner_ = owner;
  rect_ = SkinRect{0, 0, kInitialWidth, kInitialHeight};
  // Set before the host window is created, so the callback already finds its object. The lambda
  // captures nothing and reaches the object through this pointer, so the object must not move
  // while the browser lives.
  browser_.m_pUserData = this;
  browser_.OnFireGameEvent = [](void* user_data, const wchar_t* name, const wchar_t* parameter) {
    WebLauncherBrowser* self = static_cast<WebLauncherBrowser*>(user_data);
    if (self->owner_.fire_game_event) self->owner_.fire_game_event(name, parameter);
  };
  return browser_.Create(owner.instance, owner.window, 0, 0, kInitialWidth, kInitialHeight, 1, WS_POPUP) != 0;
}

void WebLauncherBrowser::Destroy() { browser_.Destroy(); }

bool WebLauncherBrowser::Navigate(const std::wstring& url) { return browser_.Navigate(url.c_str()) != 0; }

bool WebLauncherBrowser::PreTranslateMessage(MSG& message) { return browser_.PreTranslateMessage(&message) != 0; }

void WebLauncherBrowser::Show(bool show) { browser_.Show(show ? 1 : 0); }

bool WebLauncherBrowser::IsVisible() { return browser_.IsVisible() != 0; }

void WebLauncherBrowser::SetRect(const SkinRect& rect) {
  rect_ = rect;
  browser_.SetRect(rect.left, rect.top, rect.right, rect.bottom);
}

void WebLauncherBrowser::FollowOwner() { browser_.MoveTo(rect_.left, rect_.top); }

bool WebLauncherBrowser::IsDocumentComplete() { return browser_.IsDocumentComplete() != 0; }

// Reports a title change once: the flag is cleared here, and without a change the caller's string
// stays untouched.
bool WebLauncherBrowser::TakeNewTitle(std::wstring& title) {
  if (!browser_.m_bTitleChanged) return false;
  browser_.m_bTitleChanged = false;
  title = browser_.m_strTitle;
  return true;
}

void WebLauncherBrowser::NudgeLayout() { browser_.NudgeLayout(); }

void WebLauncherBrowser::CallPageFunction(const std::wstring& function, const std::wstring& first,
                                          const std::wstring& second) {
  browser_.CallPageFunction(function.c_str(), {first, second});
}

bool WebLauncherBrowser::PlayerControlCreated() { return PlayerControlActivated(); }
