/*
 * Dispatches a game event by its exact name to one of the handlers in routes_: the pop-up browser,
 * a bridge request, or the page's event queue for other names. A missing handler is tolerated; for
 * a bridge request it counts as a refusal.
 */
#include "browser/game_event_router.h"

#include <cwchar>

#include "base/text_convert.h"

namespace {

// Hands the parameter (empty when null) to a bridge request as ANSI text and
// answers the game with "-1" when the bridge does not take it.
void SendToBridge(const std::function<bool(const std::string&)>& send, const wchar_t* parameter,
                  const std::function<void(const wchar_t*, const wchar_t*)>& post, const wchar_t* refusal) {
  std::string text;
  ToAnsi(parameter != nullptr ? parameter : L"", text);
  const bool accepted = send && send(text);
  // An accepted request is not answered here; only a refusal is posted.
  if (!accepted && post) post(refusal, L"-1");
}

}  // namespace

void GameEventRouter::Route(const wchar_t* name, const wchar_t* parameter) const {
  if (name == nullptr) return;
  if (std::wcscmp(name, L"MiniWebBrowser") == 0) {
    // Without a parameter there is no request to parse, so the event is dropped.
    if (parameter == nullptr || !routes_.open_popup) return;
    const MiniWebBrowserRequest request = ParseMiniWebBrowserRequest(parameter);
    // Without a size handler the centring works with a window of 0 by 0.
    int client_width = 0, client_height = 0;
    if (routes_.game_client_size) routes_.game_client_size(client_width, client_height);
    const PopupOrigin origin = CentredOrigin(client_width, client_height, request.width, request.height);
    routes_.open_popup(request, origin.x, origin.y);
  } else if (std::wcscmp(name, L"QQCharge") == 0) {
    SendToBridge(routes_.send_charge, parameter, routes_.post_to_game, L"QQChargeRespond");
  } else if (std::wcscmp(name, L"QQRealNameVerify") == 0) {
    SendToBridge(routes_.send_real_name_verify, parameter, routes_.post_to_game, L"QQRealNameVerifyRespond");
  } else if (routes_.push_page_event) {
    routes_.push_page_event(L"GameEvent", GameEventText(name, parameter));
  }
}
