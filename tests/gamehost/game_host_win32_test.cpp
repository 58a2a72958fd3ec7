// The game host with real DLLs built by these tests: loading through the
// system's module loader, each way a game's loading can end, and a game run
// by the process-wide host through the FarHollow window and the game loop.
#include "gamehost/game_host_win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_mgr.h"
#include "test_game_abi.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

std::wstring WithSeparator(const fs::path& dir) { return dir.wstring() + L"\\"; }

// A work directory holding one of the test DLLs as game.dll.
class WorkDir {
 public:
  explicit WorkDir(const wchar_t* dll_unix_path) {
    fs::copy_file(testutil::BuiltFile(dll_unix_path), dir_.path() / "game.dll");
  }
  std::wstring path() const { return WithSeparator(dir_.path()); }
  std::wstring dll() const { return (dir_.path() / "game.dll").wstring(); }

 private:
  testutil::TempDir dir_;
};

// The test DLL loaded by the test itself: configured before the host loads
// it, its journal readable after the host has let it go.
class ProbedGame {
 public:
  ProbedGame(const std::wstring& dll, const TestGameConfig& config) : module_(LoadLibraryW(dll.c_str())) {
    if (module_ == nullptr) return;
    auto configure =
        reinterpret_cast<TestGameConfigureFn>(reinterpret_cast<void*>(GetProcAddress(module_, "TestGame_Configure")));
    journal_ =
        reinterpret_cast<TestGameJournalFn>(reinterpret_cast<void*>(GetProcAddress(module_, "TestGame_Journal")));
    if (configure != nullptr) configure(&config);
  }
  ~ProbedGame() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool ok() const { return module_ != nullptr && journal_ != nullptr; }
  const TestGameJournal& journal() const { return *journal_(); }

 private:
  HMODULE module_;
  TestGameJournalFn journal_ = nullptr;
};

class GameWindowFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterGameWindowClass(GetModuleHandleW(nullptr)); }
  void SetUp() override {
    window_ = CreateWindowExW(0, kGameWindowClass, L"test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 655, 424,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
  }

  HWND window_ = nullptr;
  ConfigMgr config_;
};

using GameDllLoadingTest = GameWindowFixture;

TEST_F(GameDllLoadingTest, EachWayALoadingEnds) {
  struct Case {
    const char* name;
    const wchar_t* dll;
    bool has_exit;
    TestGameConfig config;
    bool failed;
    int32_t error_code;
    int32_t step_calls;
  };
  TestGameConfig steps_to_done;
  TestGameConfig init_fails;
  init_fails.init_result = 5;
  TestGameConfig flag_left_zero;
  flag_left_zero.set_initialized = 0;
  TestGameConfig step_fails;
  step_fails.fail_at_step = 2;
  step_fails.fail_result = 7;
  const Case cases[] = {
      {"steps to done", TEST_GAME_FULL, true, steps_to_done, false, 0, 3},
      {"init returns 5", TEST_GAME_FULL, true, init_fails, true, 5, 0},
      {"init leaves the flag 0", TEST_GAME_FULL, true, flag_left_zero, true, 0, 0},
      {"step 2 fails with 7", TEST_GAME_FULL, true, step_fails, true, 7, 2},
      {"only init and step exported", TEST_GAME_MINIMAL, false, steps_to_done, false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work(c.dll);
    testutil::ScopedCurrentDir keep(fs::current_path());  // loading moves into the work directory
    ProbedGame probe(work.dll(), c.config);
    ASSERT_TRUE(probe.ok());
    {
      GameDll dll(SystemGameModuleLoader());
      GameInitializer initializer(dll, SystemGameWindowHost(), config_);
      initializer.SetWindows(GetModuleHandleW(nullptr), window_);
      ASSERT_TRUE(initializer.RequestLoad(L"", work.path(), L"", LauncherRect{0, 0, 800, 600}, false));
      for (int i = 0; i < 20 && initializer.Status().loading; ++i) initializer.Step();
      GameLoadStatus status = initializer.Status();
      EXPECT_FALSE(status.loading);
      EXPECT_EQ(status.failed, c.failed);
      EXPECT_EQ(status.finished, !c.failed);
      EXPECT_EQ(status.error_code, c.error_code);
      EXPECT_EQ(probe.journal().init_calls, 1);
      EXPECT_EQ(probe.journal().init_window, window_);
      EXPECT_EQ(probe.journal().init_host_type, 2);
      EXPECT_EQ(std::wstring(probe.journal().init_work_dir), work.path());
      EXPECT_EQ(probe.journal().step_calls, c.step_calls);

      // The game loop's calls on a game without them are skipped.
      dll.SetFireEventFunction(&GameEventCallback);
      dll.Run();
      dll.Activate();
      dll.FireEvent(L"e", L"p");
      EXPECT_EQ(dll.WindowProc(window_, WM_APP, 0, 0), dll.HasWindowProc() && !c.failed ? 100 : 0);
    }
    // The host has let the DLL go; the game was told to exit where it could be.
    EXPECT_EQ(probe.journal().exit_calls, c.has_exit ? 1 : 0);
  }
}

TEST_F(GameDllLoadingTest, MissingInitIsErrorOneAndTheDllIsFreed) {
  WorkDir work(TEST_GAME_NO_INIT);
  testutil::ScopedCurrentDir keep(fs::current_path());
  GameDll dll(SystemGameModuleLoader());
  GameInitializer initializer(dll, SystemGameWindowHost(), config_);
  initializer.SetWindows(GetModuleHandleW(nullptr), window_);
  ASSERT_TRUE(initializer.RequestLoad(L"", work.path(), L"", LauncherRect{}, false));
  initializer.Step();
  GameLoadStatus status = initializer.Status();
  EXPECT_TRUE(status.failed);
  EXPECT_EQ(status.error_code, 1);
  EXPECT_EQ(GetModuleHandleW(work.dll().c_str()), nullptr);
}

TEST_F(GameDllLoadingTest, MissingDllIsErrorOne) {
  testutil::TempDir empty;
  testutil::ScopedCurrentDir keep(fs::current_path());
  GameDll dll(SystemGameModuleLoader());
  GameInitializer initializer(dll, SystemGameWindowHost(), config_);
  ASSERT_TRUE(initializer.RequestLoad(L"", WithSeparator(empty.path()), L"", LauncherRect{}, false));
  initializer.Step();
  EXPECT_TRUE(initializer.Status().failed);
  EXPECT_EQ(initializer.Status().error_code, 1);
}

// The process-wide host, as the loader drives it: loading in pre-game
// passes, events waiting for the game, then the game loop until the game
// closes its window. The singletons allow one game a process.
TEST_F(GameWindowFixture, HostedGameRunsUntilItClosesItsWindow) {
  WorkDir work(TEST_GAME_FULL);
  testutil::ScopedCurrentDir keep(fs::current_path());
  TestGameConfig config;
  config.close_after_ticks = 10;
  config.quit_code = 42;
  ProbedGame probe(work.dll(), config);
  ASSERT_TRUE(probe.ok());

  std::vector<std::wstring> from_game;
  SetGameEventHandler([&from_game](const wchar_t* name, const wchar_t* param) {
    from_game.push_back(std::wstring(name) + L"=" + (param != nullptr ? param : L""));
  });
  std::vector<bool> popup_visibility;
  SetGamePopupVisibilityHandler([&](bool visible) { popup_visibility.push_back(visible); });

  GameDll& game = GameDll::Instance();
  GameInitializer& initializer = GameInitializer::Instance();
  initializer.SetWindows(GetModuleHandleW(nullptr), window_);
  game.PostEvent(L"Posted1", L"a");
  game.PostEvent(L"Posted2", nullptr);
  ASSERT_TRUE(
      initializer.RequestLoad(L"farhollow", work.path(), L"Login=success;", LauncherRect{0, 0, 1000, 800}, false));

  // Pages fire an event at every pass: those taken before the game runs are
  // lost; the pass whose step lets the game run delivers its own.
  int pass = 0;
  auto take = [&pass]() { return std::vector<GameEvent>{{L"Page", std::to_wstring(pass)}}; };
  for (; pass < 20 && !initializer.Status().finished; ++pass) {
    PreGamePass(take);
    if (!initializer.Status().finished) {
      EXPECT_EQ(std::wstring(probe.journal().events), L"");
    }
  }
  ASSERT_TRUE(initializer.Status().finished);
  EXPECT_EQ(pass, 4);  // the first step, then three steps of the game
  PreGamePass(take);
  const std::wstring page_events = L"Page=3;Page=4;";
  EXPECT_EQ(std::wstring(probe.journal().events), page_events);

  // The window was centred on the launcher's rectangle.
  RECT rect;
  GetWindowRect(window_, &rect);
  EXPECT_EQ(rect.left, (1000 - (rect.right - rect.left)) / 2);
  EXPECT_EQ(rect.top, (800 - (rect.bottom - rect.top)) / 2);

  // Each message to the game window carries one posted event, oldest first.
  EXPECT_EQ(SendMessageW(window_, WM_APP + 1, 0, 0), 101);
  EXPECT_EQ(SendMessageW(window_, WM_APP + 2, 0, 0), 102);
  EXPECT_EQ(SendMessageW(window_, WM_APP + 3, 0, 0), 103);
  EXPECT_EQ(probe.journal().events_at_probe[1], 3);
  EXPECT_EQ(probe.journal().events_at_probe[2], 4);
  EXPECT_EQ(probe.journal().events_at_probe[3], 4);
  EXPECT_EQ(std::wstring(probe.journal().events), page_events + L"Posted1=a;Posted2=;");

  ShowWindow(window_, SW_MINIMIZE);
  ShowWindow(window_, SW_RESTORE);
  // The pop-up follows: hidden on minimising, shown again on restoring.
  ASSERT_FALSE(popup_visibility.empty());
  EXPECT_FALSE(popup_visibility.front());
  EXPECT_TRUE(popup_visibility.back());

  EXPECT_EQ(RunGameLoop(), 42);
  EXPECT_EQ(probe.journal().set_fire_event_calls, 1);
  EXPECT_EQ(probe.journal().run_calls, 1);
  EXPECT_EQ(probe.journal().activate_calls, 10);
  EXPECT_EQ(probe.journal().exit_calls, 1);
  EXPECT_EQ(from_game, (std::vector<std::wstring>{L"Ticked=closing"}));
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_FALSE(game.IsLoaded());
  SetGameEventHandler(nullptr);
  SetGamePopupVisibilityHandler(nullptr);
}

}  // namespace
