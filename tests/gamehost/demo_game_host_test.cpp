// The demo game hosted as the loader hosts a game: its release directory as
// the work directory, the hidden FarHollow window, loading in pre-game passes
// while the launcher side polls the progress, then the game loop. Keys, a
// click and an event from the loader reach the game; its events reach the
// loader; it quits when its window is closed.
//
// With DEMO_SCREENSHOT_DIR set (a Windows path), the test writes "ready" there
// once the scene is up and waits for "shot" before it closes the window, so
// that a script can photograph the display.
#include "gamehost/game_host_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_mgr.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& condition, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Distinct colours in the window's client area, read back from the screen.
size_t DistinctColours(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  int w = client.right, h = client.bottom;
  if (w <= 0 || h <= 0) return 0;
  HDC dc = GetDC(window);
  HDC mem = CreateCompatibleDC(dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  BitBlt(mem, 0, 0, w, h, dc, 0, 0, SRCCOPY);
  GdiFlush();
  std::set<uint32_t> colours;
  const uint32_t* pixels = static_cast<const uint32_t*>(bits);
  for (int i = 0; i < w * h; ++i) colours.insert(pixels[i] & 0xFFFFFF);
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(window, dc);
  return colours.size();
}

TEST(DemoGameHostTest, DemoGameLoadsRunsAndQuits) {
  testutil::TempDir work;
  fs::copy(testutil::BuiltFile(DEMO_GAME_RELEASE_DIR), work.path(), fs::copy_options::recursive);
  std::wstring work_dir = work.path().wstring() + L"\\";
  std::wstring dll_path = work_dir + L"game.dll";
  testutil::ScopedCurrentDir keep(fs::current_path());  // the game runs in its work directory

  const std::string strings = "<Strings><String Name=\"game_updater_title\" Text=\"Far Hollow\"/></Strings>";
  ASSERT_TRUE(StringMgr::Instance().LoadXml(strings.data(), strings.size()));
  const std::string config =
      "<Config><Update><UpdateServers><Server1 Address=\"127.0.0.1\" Port=\"9009\"/>"
      "</UpdateServers></Update></Config>";
  ASSERT_TRUE(ConfigMgr::Instance().LoadXml(config.data(), config.size()));

  HINSTANCE instance = GetModuleHandleW(nullptr);
  ASSERT_TRUE(RegisterGameWindowClass(instance));
  HWND window = CreateGameWindow(instance);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  std::vector<std::wstring> from_game;
  SetGameEventHandler([&from_game](const wchar_t* name, const wchar_t* param) {
    from_game.push_back(std::wstring(name) + L"(" + (param != nullptr ? param : L"") + L")");
  });
  // A reply of the platform bridge waits for the game's first message.
  GameDll::Instance().PostEvent(L"Ping", L"hello");

  GameInitializer& initializer = GameInitializer::Instance();
  ASSERT_TRUE(
      initializer.RequestLoad(L"farhollow", work_dir, L"Login=success;", LauncherRect{100, 100, 900, 700}, false));

  // The launcher's side: it watches the progress from its own thread.
  std::atomic<bool> loading_ended{false};
  std::set<float> progress_seen;
  std::thread launcher([&] {
    for (;;) {
      GameLoadStatus status = initializer.Status();
      progress_seen.insert(status.progress);
      if (status.failed || status.finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loading_ended = true;
  });
  auto started = std::chrono::steady_clock::now();
  while (!loading_ended && std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    PreGamePass(nullptr);
    Sleep(1);
  }
  launcher.join();
  GameLoadStatus status = initializer.Status();
  ASSERT_TRUE(status.finished) << "error " << status.error_code;
  EXPECT_FLOAT_EQ(status.progress, 1.0f);
  size_t between = 0;
  for (float p : progress_seen) between += p > 0.0f && p < 1.0f;
  EXPECT_GE(between, 5u) << "the loading went by in too few visible steps";

  // The player's side, while the main thread runs the game.
  const char* shot_dir = std::getenv("DEMO_SCREENSHOT_DIR");
  std::atomic<size_t> colours{0};
  std::atomic<bool> player_done{false};
  std::thread player([&] {
    if (!WaitFor([&] { return IsWindowVisible(window) != FALSE; }, 120)) {
      PostMessageW(window, WM_CLOSE, 0, 0);
      return;
    }
    Sleep(500);
    RECT client;
    GetClientRect(window, &client);
    PostMessageW(window, WM_KEYDOWN, VK_RIGHT, 0);
    PostMessageW(window, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
    // A click on the middle of the map walks the hero there.
    LPARAM middle = MAKELPARAM(client.right / 2, client.bottom / 2);
    PostMessageW(window, WM_MOUSEMOVE, 0, middle);
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, middle);
    PostMessageW(window, WM_LBUTTONUP, 0, middle);
    Sleep(1500);
    colours = DistinctColours(window);
    if (shot_dir != nullptr) {
      fs::path dir(shot_dir);
      testutil::WriteFile(dir / "ready", "ready");
      WaitFor([&] { return fs::exists(dir / "shot"); }, 600);
    }
    player_done = true;
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  int exit_code = RunGameLoop();
  player.join();

  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(player_done);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(GetModuleHandleW(dll_path.c_str()), nullptr);
  EXPECT_GE(colours.load(), 20u) << "the game window shows no scene";

  ASSERT_GE(from_game.size(), 3u);
  EXPECT_EQ(from_game[0], L"GameStarted(version=1.0.0;release=1)");
  std::set<std::wstring> names(from_game.begin(), from_game.end());
  EXPECT_EQ(names.count(L"Pong(hello)"), 1u);
  EXPECT_EQ(names.count(L"Wave(x=13;y=6)"), 1u);

  std::string log = testutil::ReadFile(work.path() / "demo_game.log");
  for (const char* line : {"init: update server 127.0.0.1:9009", "init: login \"Login=success;\"",
                           "step 1/5: Reading the world map: demo\\world.map, 20x12, 6 coins",
                           "step 2/5: Reading the sprites: demo\\sprites.txt", "step 3/5: Painting the tiles: 9 of 9",
                           "loaded", "run", "event Ping(hello)", "fired Pong(hello)", "painted ", "key right", "key up",
                           "click tile", "window closed", "exit:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << log;
  }
  SetGameEventHandler(nullptr);
}

}  // namespace
