// The game's events in a normal run, from the game's callback on: the page
// queue, the platform bridge with its refusals, and the MiniWebBrowser pop-up
// over a window driven by the game window's procedure, which hides and shows
// it on minimise and restore.
#include "launcher/game_event_routing_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "browser/thread_web_browser_win32.h"
#include "gamehost/game_dll.h"
#include "gamehost/game_host_win32.h"

namespace {

bool PumpUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
  return true;
}

RECT WindowRect(HWND window) {
  RECT r = {};
  GetWindowRect(window, &r);
  return r;
}

class GameEventRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = GameWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"RoutingTestGame";
    RegisterClassW(&wc);
    game_ = CreateWindowExW(0, L"RoutingTestGame", L"game", WS_POPUP | WS_VISIBLE, 60, 40, 1000, 800, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(game_, nullptr);
    InstallGameEventRouting(GameHostRoutes(
        GetModuleHandleW(nullptr), [this] { return game_; }, thread_,
        [this](const std::string& text) {
          charges_.push_back(text);
          return false;
        },
        [this](const std::string& text) {
          verifies_.push_back(text);
          return true;
        }));
  }
  void TearDown() override {
    RemoveGameEventRouting();
    // Wine with unmanaged windows (the virtual display has no window manager)
    // dies on an X error when a window is destroyed before the events of its
    // mapping are handled; so they are handled first.
    PumpUntil([end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50)] {
      return std::chrono::steady_clock::now() > end;
    });
    DestroyWindow(game_);
  }

  HWND game_ = nullptr;
  ThreadGameUpdater thread_;
  std::vector<std::string> charges_, verifies_;
};

}  // namespace

TEST_F(GameEventRoutingTest, PageEventsQueueInOrderAndBridgeRefusalsAnswerTheGame) {
  const size_t posted_before = GameDll::Instance().PendingEventCount();
  GameEventCallback(nullptr, L"Chat", nullptr);
  GameEventCallback(nullptr, L"QQCharge", L"amount=6");      // refused: "-1" posted
  GameEventCallback(nullptr, L"QQRealNameVerify", L"id=1");  // accepted: no answer from here
  GameEventCallback(nullptr, L"Buy", L"item=3");
  GameEventCallback(nullptr, nullptr, L"nothing");
  const std::deque<EventPair> page = thread_.TakePageEvents();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], (EventPair{L"GameEvent", L"event=Chat;param=;"}));
  EXPECT_EQ(page[1], (EventPair{L"GameEvent", L"event=Buy;param=item=3;"}));
  EXPECT_EQ(charges_, std::vector<std::string>{"amount=6"});
  EXPECT_EQ(verifies_, std::vector<std::string>{"id=1"});
  EXPECT_EQ(GameDll::Instance().PendingEventCount(), posted_before + 1);

  RemoveGameEventRouting();  // afterwards the game's events go nowhere
  GameEventCallback(nullptr, L"Chat", nullptr);
  EXPECT_TRUE(thread_.TakePageEvents().empty());
}

TEST_F(GameEventRoutingTest, MiniWebBrowserPopupFollowsTheGameWindow) {
  ThreadWebBrowser& popup = ThreadWebBrowser::Instance();
  GameEventCallback(nullptr, L"MiniWebBrowser", L"Url=about:blank;Title=Pay;Width=300");
  HWND window = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (window = popup.popup_window()) != nullptr && IsWindowVisible(window); }));
  const RECT r = WindowRect(window);
  EXPECT_EQ(r.left, 60 + 350);  // centred in the game window's 1000 x 800 client area
  EXPECT_EQ(r.top, 40 + 200);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 400);
  EXPECT_EQ(GetWindow(window, GW_OWNER), game_);
  wchar_t title[16] = {};
  GetWindowTextW(window, title, 16);
  EXPECT_STREQ(title, L"Pay");

  // The game window's minimise and restore, as its procedure sees them.
  SendMessageW(game_, WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) == 0; }));
  SendMessageW(game_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(1000, 800));
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window) != 0; }));

  // A second request replaces the first pop-up.
  GameEventCallback(nullptr, L"MiniWebBrowser", L"Url=about:blank");
  EXPECT_FALSE(IsWindow(window));
  HWND second = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (second = popup.popup_window()) != nullptr; }));
  EXPECT_EQ(WindowRect(second).left, 60 + 250);  // the default 500 x 400
  EXPECT_EQ(WindowRect(second).top, 40 + 200);

  RemoveGameEventRouting();
  EXPECT_TRUE(popup.exited());
  EXPECT_FALSE(IsWindow(second));
}
