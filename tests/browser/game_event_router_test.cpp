/*
 * Drives GameEventRouter with closures that only record, and checks where an event ends up: queued
 * for the page, opened as a pop-up, or handed to the bridge. The exact event name picks the route,
 * and the parameter travels along as text. When the bridge refuses, or its route is not set, a
 * reply is posted to the game instead. Every test starts with empty recordings of its own, so the
 * counts cover just the events it routed.
 */
#include "browser/game_event_router.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records everything the router reaches; the bridge accepts or refuses.
struct RouterFixture {
  // The closures read these fields when they are called, so a change made after Make() still takes
  // effect.
  int client_width = 655, client_height = 424;
  bool bridge_accepts = true;
  std::vector<std::string> charges, verifies;
  std::vector<std::pair<std::wstring, std::wstring>> posted, page_events;
  struct Popup {
    MiniWebBrowserRequest request;
    int x, y;
  };
  std::vector<Popup> popups;

  // The routes capture this fixture by address: it must outlive the router, and a copy of it would
  // stay empty while the original records.
  GameEventRouter Make() {
    GameEventRoutes routes;
    routes.game_client_size = [this](int& w, int& h) {
      w = client_width;
      h = client_height;
    };
    routes.open_popup = [this](const MiniWebBrowserRequest& r, int x, int y) { popups.push_back({r, x, y}); };
    // The text is recorded before the answer is given, so a refused request shows up in the list
    // too.
    routes.send_charge = [this](const std::string& text) {
      charges.push_back(text);
      return bridge_accepts;
    };
    routes.send_real_name_verify = [this](const std::string& text) {
      verifies.push_back(text);
      return bridge_accepts;
    };
    routes.post_to_game = [this](const wchar_t* n, const wchar_t* p) { posted.emplace_back(n, p); };
    routes.push_page_event = [this](std::wstring n, std::wstring p) { page_events.emplace_back(n, p); };
    return GameEventRouter(routes);
  }
};

}  // namespace

TEST(GameEventRouter, OtherEventsQueueForThePageInOrder) {
  RouterFixture f;
  GameEventRouter router = f.Make();
  router.Route(L"Chat", nullptr);
  router.Route(L"Buy", L"item=3");
  router.Route(L"minIWebBrowser", L"Url=x");  // names are exact
  // An event without a name is dropped, which is why four calls leave three entries.
  router.Route(nullptr, L"ignored");
  ASSERT_EQ(f.page_events.size(), 3u);
  EXPECT_EQ(f.page_events[0], std::make_pair(std::wstring(L"GameEvent"), std::wstring(L"event=Chat;param=;")));
  EXPECT_EQ(f.page_events[1].second, L"event=Buy;param=item=3;");
  EXPECT_EQ(f.page_events[2].second, L"event=minIWebBrowser;param=Url=x;");
  EXPECT_TRUE(f.popups.empty());
  EXPECT_TRUE(f.posted.empty());
}

TEST(GameEventRouter, MiniWebBrowserOpensACentredPopup) {
  RouterFixture f;
  f.client_width = 1000;
  f.client_height = 800;
  GameEventRouter router = f.Make();
  router.Route(L"MiniWebBrowser", nullptr);  // no parameter: nothing
  router.Route(L"MiniWebBrowser", L"Url=http://127.0.0.1/p;Width=300");
  // Height=x has no digits and becomes 0, not the default 400, so y is (800 - 0) / 2 = 400.
  router.Route(L"MiniWebBrowser", L"Url=u;Title=T;CloseFunction=shut;Width=2000;Height=x");
  ASSERT_EQ(f.popups.size(), 2u);
  EXPECT_EQ(f.popups[0].request.url, L"http://127.0.0.1/p");
  EXPECT_EQ(f.popups[0].request.title, L"");
  EXPECT_EQ(f.popups[0].request.width, 300);
  EXPECT_EQ(f.popups[0].request.height, 400);
  // The width is given and the height is the default: (1000 - 300) / 2 = 350 and (800 - 400) / 2 =
  // 200.
  EXPECT_EQ(f.popups[0].x, 350);
  EXPECT_EQ(f.popups[0].y, 200);
  EXPECT_EQ(f.popups[1].request.close_function, L"shut");
  EXPECT_EQ(f.popups[1].request.height, 0);
  EXPECT_EQ(f.popups[1].x, 0);  // wider than the game window: at its left edge
  EXPECT_EQ(f.popups[1].y, 400);
  EXPECT_TRUE(f.page_events.empty());
}

TEST(GameEventRouter, BridgeRequestsAndTheirRefusals) {
  struct Case {
    const wchar_t* name;
    bool accepts;
    const wchar_t* reply;  // null: none
  } cases[] = {
      {L"QQCharge", true, nullptr},
      {L"QQCharge", false, L"QQChargeRespond"},
      {L"QQRealNameVerify", true, nullptr},
      {L"QQRealNameVerify", false, L"QQRealNameVerifyRespond"},
  };
  for (const Case& c : cases) {
    RouterFixture f;
    f.bridge_accepts = c.accepts;
    GameEventRouter router = f.Make();
    router.Route(c.name, L"amount=10");
    // A null parameter still makes a request; it reaches the bridge as an empty string.
    router.Route(c.name, nullptr);
    const bool charge = std::wstring(c.name) == L"QQCharge";
    EXPECT_EQ(charge ? f.charges : f.verifies, (std::vector<std::string>{"amount=10", ""})) << c.name;
    EXPECT_TRUE((charge ? f.verifies : f.charges).empty()) << c.name;
    if (c.reply == nullptr) {
      EXPECT_TRUE(f.posted.empty()) << c.name;
    } else {
      // Both calls were refused, and each refusal posts its own reply.
      ASSERT_EQ(f.posted.size(), 2u) << c.name;
      for (const auto& p : f.posted) EXPECT_EQ(p, std::make_pair(std::wstring(c.reply), std::wstring(L"-1")));
    }
    EXPECT_TRUE(f.page_events.empty());
  }
}

TEST(GameEventRouter, MissingBridgeCountsAsRefusal) {
  std::vector<std::pair<std::wstring, std::wstring>> posted;
  GameEventRoutes routes;
  // Only the reply route is set. The router has to test send_charge before using it, since calling
  // an empty std::function throws.
  routes.post_to_game = [&](const wchar_t* n, const wchar_t* p) { posted.emplace_back(n, p); };
  GameEventRouter(routes).Route(L"QQCharge", L"x");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, L"QQChargeRespond");
}
