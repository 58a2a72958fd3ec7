// What the game's events and the game window's minimise and restore mean in
// a normal run: "MiniWebBrowser" opens the pop-up over the game window (which
// then follows the game window), the two platform requests go to the bridge
// (a refusal answers the game with "-1"), every other event waits in the
// launcher's page-event queue.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "browser/game_event_router.h"
#include "launcher/thread_game_updater.h"

// Takes the ANSI text of a platform request; true when the bridge accepted it.
using BridgeRequest = std::function<bool(const std::string& text)>;

// The routes over the process-wide game host and pop-up; the pop-up is owned
// by `game_window()` (called when an event comes, so that the window may be
// made later).
GameEventRoutes GameHostRoutes(HINSTANCE instance, std::function<HWND()> game_window, ThreadGameUpdater& thread,
                               BridgeRequest send_charge, BridgeRequest send_real_name_verify);

// Hands the routes to the game host (SetGameEventHandler and
// SetGamePopupVisibilityHandler) until RemoveGameEventRouting, which also
// closes a pop-up that is still open.
void InstallGameEventRouting(GameEventRoutes routes);
void RemoveGameEventRouting();
