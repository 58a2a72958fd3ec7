// Where the game's events go. The game calls its event callback on the main
// thread; the router only queues, hands over or starts work and returns:
//   "MiniWebBrowser"    a pop-up browser centred in the game window
//   "QQCharge"          the platform bridge's charge request
//   "QQRealNameVerify"  the platform bridge's real-name request
//   anything else       ("GameEvent", "event=...;param=...;") for the page
// Names are compared exactly. Everything it reaches is handed in, so the
// rules hold the same on every platform.
#pragma once

#include <functional>
#include <string>

#include "browser/script_bridge.h"

struct GameEventRoutes {
  // The game window's client size.
  std::function<void(int& width, int& height)> game_client_size;
  // Opens the pop-up (URL, title, close function, x, y, width, height),
  // placed relative to the game window.
  std::function<void(const MiniWebBrowserRequest& request, int x, int y)> open_popup;
  // The platform bridge: takes the ANSI text, true when it accepted it.
  std::function<bool(const std::string& text)> send_charge;
  std::function<bool(const std::string& text)> send_real_name_verify;
  // An event posted to the game (name, parameter).
  std::function<void(const wchar_t* name, const wchar_t* parameter)> post_to_game;
  // Appends a pair to the launcher's page-event queue.
  std::function<void(std::wstring name, std::wstring parameter)> push_page_event;
};

class GameEventRouter {
 public:
  explicit GameEventRouter(GameEventRoutes routes) : routes_(std::move(routes)) {}
  // One event from the game; `name` and `parameter` may be null.
  void Route(const wchar_t* name, const wchar_t* parameter) const;

 private:
  GameEventRoutes routes_;
};
