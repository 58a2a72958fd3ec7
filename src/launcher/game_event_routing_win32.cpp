/*
 * Connects the events the game raises to the pop-up browser, the bridge requests and the
 * launcher's page-event queue. GameHostRoutes only builds the callbacks; they take effect once
 * InstallGameEventRouting hands them to the game host, and RemoveGameEventRouting takes them out
 * again.
 */
#include "launcher/game_event_routing_win32.h"

#include <memory>

#include "browser/thread_web_browser_win32.h"
#include "gamehost/game_dll.h"
#include "gamehost/game_host_win32.h"

GameEventRoutes GameHostRoutes(HINSTANCE instance, std::function<HWND()> game_window, ThreadGameUpdater& thread,
                               BridgeRequest send_charge, BridgeRequest send_real_name_verify) {
  GameEventRoutes routes;
  // Without a window getter the rectangle stays zero, so the size is reported as 0 by 0.
  routes.game_client_size = [game_window](int& width, int& height) {
    RECT client = {0, 0, 0, 0};
    if (game_window) GetClientRect(game_window(), &client);
    width = client.right - client.left;
    height = client.bottom - client.top;
  };
  routes.open_popup = [instance, game_window](const MiniWebBrowserRequest& request, int x, int y) {
    ThreadWebBrowser::Instance().OpenPopup(instance, game_window ? game_window() : nullptr, request.url.c_str(),
                                           request.title.c_str(), request.close_function.c_str(), x, y, request.width,
                                           request.height);
  };
  routes.send_charge = std::move(send_charge);
  routes.send_real_name_verify = std::move(send_real_name_verify);
  routes.post_to_game = [](const wchar_t* name, const wchar_t* parameter) {
    GameDll::Instance().PostEvent(name, parameter);
  };
  // The thread object is captured by reference and must outlive the installed routes.
  routes.push_page_event = [&thread](std::wstring name, std::wstring parameter) {
    thread.PushPageEvent(std::move(name), std::move(parameter));
  };
  return routes;
}

void InstallGameEventRouting(GameEventRoutes routes) {
  // The handler shares ownership of the router, so the router lives as long as a copy of the
  // handler does.
  auto router = std::make_shared<const GameEventRouter>(std::move(routes));
  SetGameEventHandler([router](const wchar_t* name, const wchar_t* parameter) { router->Route(name, parameter); });
  SetGamePopupVisibilityHandler([](bool visible) { ThreadWebBrowser::Instance().SetVisible(visible ? 1 : 0); });
}

void RemoveGameEventRouting() {
  // The handlers go first, so that an event cannot open the pop-up again after it was closed.
  SetGamePopupVisibilityHandler(nullptr);
  SetGameEventHandler(nullptr);
  ThreadWebBrowser::Instance().ClosePopup();
}
