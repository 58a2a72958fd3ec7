// The loading hand-over and the record the game receives, with a game made of
// plain functions and a window host that records what it was asked to do.
#include "gamehost/game_initializer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/config_mgr.h"
#include "config/log_mgr.h"
#include "fake_game.h"
#include "gamehost/game_dll.h"
#include "gamehost/game_params.h"
#include "test_util.h"

namespace {

using fakegame::Current;
using fakegame::StepResult;

// Checks how a launch request becomes a running game: building the parameter record from inputs
// and configuration, centring the window, and stepping the load to its end. GameInitializer takes
// one request; its first Step places the window, changes directory and loads the module, and each
// later Step makes one init step of the game and updates the status. This host stands in for the
// window system and records the requests, while the scripted game decides how each step turns out.
// Another thread may poll Status while the main thread steps.
class RecordingHost : public IGameWindowHost {
 public:
  int32_t width = 655, height = 424;
  // Both start at -1, so a move that never happens fails the position checks.
  int32_t moved_left = -1, moved_top = -1;
  int maximized = 0;
  std::wstring current_dir;

  bool WindowSize(void*, int32_t& w, int32_t& h) override {
    w = width;
    h = height;
    return true;
  }
  void MoveWindowTo(void*, int32_t left, int32_t top) override {
    moved_left = left;
    moved_top = top;
  }
  void MaximizeHidden(void*) override { ++maximized; }
  std::wstring ExecutablePath() override { return L"C:\\games\\loader.exe"; }
  // The directory is only recorded and the process stays where it is, so the logging test can
  // still rely on its own current directory.
  bool ChangeCurrentDirectory(const std::wstring& dir) override {
    current_dir = dir;
    return true;
  }
};

ConfigMgr MakeConfig(const std::string& xml) {
  ConfigMgr config;
  // EXPECT is used because an ASSERT returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(config.LoadXml(xml.data(), xml.size()));
  return config;
}

// Copies the linked server list into a vector that can be compared as a whole; a null head gives
// an empty vector.
std::vector<std::pair<std::wstring, int32_t>> Chain(const GameServerEntry* entry) {
  std::vector<std::pair<std::wstring, int32_t>> out;
  for (; entry != nullptr; entry = entry->pNext) out.emplace_back(entry->pszAddress, entry->nPort);
  return out;
}

TEST(GameParamsTest, UpdateServersEndAtTheFirstGapAndDefaultTheirPort) {
  struct Case {
    const char* servers;
    std::vector<std::pair<std::wstring, int32_t>> expected;
  };
  // Numbering starts at 1 and stops at the first entry without an address, whether the element is
  // absent, its Address is empty or it has only a Port. Server3 is therefore never reached after a
  // gap at 2. An entry without a Port gets 9009.
  const Case cases[] = {
      {"", {}},
      {"<Server1 Address=\"a.test\" Port=\"7000\"/><Server2 Address=\"b.test\"/>",
       {{L"a.test", 7000}, {L"b.test", 9009}}},
      {"<Server1 Address=\"a.test\"/><Server3 Address=\"c.test\"/>", {{L"a.test", 9009}}},
      {"<Server1 Address=\"a.test\"/><Server2 Address=\"\"/><Server3 Address=\"c.test\"/>",
       {{L"a.test", 9009}}},
      {"<Server1 Port=\"1\"/><Server2 Address=\"b.test\"/>", {}},
  };
  for (const Case& c : cases) {
    ConfigMgr config = MakeConfig(std::string("<Config><Update><UpdateServers>") + c.servers +
                                  "</UpdateServers></Update></Config>");
    GameLaunchParams params(GameLaunchInputs{}, config);
    EXPECT_EQ(Chain(params.record().pUpdateServers), c.expected) << c.servers;
    // With no usable server the record holds a null pointer, not a list with an empty entry.
    EXPECT_EQ(params.record().pUpdateServers == nullptr, c.expected.empty()) << c.servers;
  }
}

TEST(GameParamsTest, RecordCarriesTheInputsAndTheConfiguration) {
  // Only the addresses matter: three distinct variables serve as handles, so a mix-up between the
  // fields would show.
  int instance = 0, window = 0, initializer = 0;
  GameLaunchInputs inputs;
  inputs.instance = &instance;
  inputs.game_window = &window;
  inputs.initializer = &initializer;
  inputs.login_param = L"Login=success;";
  // There is no trailing separator here, yet the record must end in one, because the module name
  // is appended directly to it.
  inputs.work_dir = L"C:\\games\\far";
  inputs.exe_path = L"C:\\games\\far\\loader.exe";

  {
    GameLaunchParams params(inputs, MakeConfig("<Config/>"));
    const GameInitParams& r = params.record();
    EXPECT_EQ(r.hInstance, &instance);
    EXPECT_EQ(r.hWnd, &window);
    EXPECT_EQ(r.pInitializer, &initializer);
    ASSERT_NE(r.pszProductName, nullptr);  // empty, not absent, when no update stage ran
    EXPECT_EQ(std::wstring(r.pszProductName), L"");
    EXPECT_EQ(r.nMaxUpdateThreadCount, 5);
    // The default for both package sizes is 100 * 1024 * 1024 bytes.
    EXPECT_EQ(r.nMaxPackageSize, 104857600);
    EXPECT_EQ(r.nMaxDeltaPackageSize, 104857600);
    EXPECT_EQ(std::wstring(r.pszLoginParam), L"Login=success;");
    EXPECT_EQ(std::wstring(r.pszWorkDir), L"C:\\games\\far\\");
    EXPECT_EQ(std::wstring(r.pszExePath), L"C:\\games\\far\\loader.exe");
    EXPECT_EQ(r.nHostType, 2);
    EXPECT_EQ(r.bUpdateEnable, 0);
    EXPECT_EQ(r.bPublishVersion, 0);
    // Joining the fields with OR gives 0 only if every one of them is 0.
    EXPECT_EQ(r.nReserved1 | r.nReserved2 | r.nReserved3 | r.nReserved4, 0);
  }
  {
    inputs.product_name = L"frhlw";
    GameLaunchParams params(
        inputs, MakeConfig("<Config PublishVersion=\"TRUE\"><Update Enable=\"true\" "
                           "MaxUpdateThreadCount=\"3\" MaxPackageSize=\"0x1400000\" "
                           "MaxDeltaPackageSize=\"010\"/></Config>"));
    const GameInitParams& r = params.record();
    EXPECT_EQ(std::wstring(r.pszProductName), L"frhlw");
    EXPECT_EQ(r.nMaxUpdateThreadCount, 3);
    EXPECT_EQ(r.nMaxPackageSize, 0x1400000);  // numbers may be hexadecimal...
    EXPECT_EQ(r.nMaxDeltaPackageSize, 8);     // ...or octal, as every unsigned setting
    EXPECT_EQ(r.bUpdateEnable, 1);
    EXPECT_EQ(r.bPublishVersion, 1);
  }
}

TEST(GameInitializerTest, CentresOnTheLauncherTruncatingTowardZero) {
  struct Case {
    LauncherRect launcher;
    int32_t width, height, left, top;
  };
  // The margin is halved first and then added to the launcher's edge: 100 + (800 - 655) / 2 = 100
  // + 72 = 172. The order matters in the last case, where -200 + 149 / 2 gives -126, while halving
  // the combined sum, (-200 + 0 - 51) / 2, would give -125.
  const Case cases[] = {
      {{100, 50, 900, 650}, 655, 424, 172, 138},
      {{0, 0, 655, 424}, 655, 424, 0, 0},
      {{0, 0, 100, 100}, 655, 424, -277, -162},  // -555/2 and -324/2 truncate toward zero
      {{-200, -100, 0, 0}, 51, 31, -126, -66},   // -149/2 = -74, -69/2 = -34
  };
  for (const Case& c : cases) {
    int32_t left = 0, top = 0;
    CenterOn(c.launcher, c.width, c.height, left, top);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(top, c.top);
  }
}

class GameInitializerFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { fakegame::Reset(); }

  bool Request(bool maximize = false) {
    // This is the rectangle of the first centring case, so with the host's 655 by 424 window the
    // expected position is 172, 138.
    return initializer_.RequestLoad(L"frhlw", L"C:\\work\\", L"Login=success;",
                                    LauncherRect{100, 50, 900, 650}, maximize);
  }
  // Steps until the load ends (at most `passes` passes).
  GameLoadStatus StepUntilEnd(int passes = 20) {
    // The pass limit keeps a load that never ends from hanging the test; the caller then sees
    // loading still set.
    for (int i = 0; i < passes && initializer_.Status().loading; ++i) initializer_.Step();
    return initializer_.Status();
  }

  // The order of these members matters: dll_ is built on loader_, and initializer_ on dll_, host_
  // and config_. Destruction runs in reverse, so nothing loses what it refers to.
  fakegame::Loader loader_;
  RecordingHost host_;
  ConfigMgr config_ = MakeConfig("<Config/>");
  GameDll dll_{loader_};
  GameInitializer initializer_{dll_, host_, config_};
  int window_ = 0;
};

TEST_F(GameInitializerFlowTest, FirstStepPlacesTheWindowAndLoadsFromTheWorkDirectory) {
  initializer_.Step();  // nothing requested: nothing happens
  EXPECT_TRUE(Current().calls.empty());

  // The window has to be set before the first step, since that step copies it into the record
  // given to Init.
  initializer_.SetWindows(nullptr, &window_);
  ASSERT_TRUE(Request(true));
  initializer_.Step();
  EXPECT_EQ(host_.moved_left, 172);
  EXPECT_EQ(host_.moved_top, 138);
  EXPECT_EQ(host_.maximized, 1);
  EXPECT_EQ(host_.current_dir, L"C:\\work\\");
  EXPECT_EQ(Current().dll_path, L"C:\\work\\game.dll");
  // The first step ends after Init without a game step, so the status below is still loading.
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init"}));
  EXPECT_EQ(Current().last_params.hWnd, &window_);
  EXPECT_EQ(Current().last_params.pInitializer, &initializer_);
  GameLoadStatus status = initializer_.Status();
  EXPECT_TRUE(status.loading);
  EXPECT_FALSE(status.failed || status.finished);
}

TEST_F(GameInitializerFlowTest, OutcomesOfTheLoading) {
  struct Case {
    const char* name;
    int32_t init_result;
    int32_t set_initialized;
    std::vector<std::string> missing;
    std::vector<StepResult> steps;
    bool failed;
    int32_t error_code;
    float progress;
  };
  // A failing step does not update progress: 0.4 remains although the step reported 0.6. A
  // non-zero result without the failed flag is kept as the error code while loading goes on, and a
  // later 0 does not clear it, hence 7 on a finished load. Error code 0 can also come with a
  // failure, so callers must read the failed flag and not the code. Progress above 1 is cut to 1.
  const Case cases[] = {
      {"steps to done", 0, 1, {}, {{0, 0, 0, 0.25f}, {0, 0, 0, 0.5f}, {0, 0, 1, 0.9f}}, false, 0, 0.9f},
      {"init fails", 5, 1, {}, {}, true, 5, 0.0f},
      {"init leaves the flag 0", 0, 0, {}, {}, true, 0, 0.0f},
      {"no init export", 0, 1, {"VelmoraClient_Init"}, {}, true, 1, 0.0f},
      {"no step export", 0, 1, {"VelmoraClient_DoInitStep"}, {}, true, 1, 0.0f},
      {"step fails with 7", 0, 1, {}, {{0, 0, 0, 0.4f}, {7, 1, 0, 0.6f}}, true, 7, 0.4f},
      {"step fails with 0", 0, 1, {}, {{0, 1, 0, 0.6f}}, true, 0, 0.0f},
      {"7 without failure keeps loading", 0, 1, {}, {{7, 0, 0, 0.5f}, {0, 0, 1, 1.0f}}, false, 7, 1.0f},
      {"progress is kept within 0..1", 0, 1, {}, {{0, 0, 0, 3.0f}, {0, 0, 1, 2.0f}}, false, 0, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakegame::Reset();
    Current().init_result = c.init_result;
    Current().set_initialized = c.set_initialized;
    Current().steps = c.steps;
    // The loader is shared by all cases, so the set is replaced each time and no missing export
    // carries over.
    loader_.missing = {c.missing.begin(), c.missing.end()};
    GameDll dll(loader_);
    // An initializer accepts a single request, so each case needs a new one.
    GameInitializer initializer(dll, host_, config_);
    ASSERT_TRUE(initializer.RequestLoad(L"", L"C:\\work\\", L"", LauncherRect{}, false));
    for (int i = 0; i < 20 && initializer.Status().loading; ++i) initializer.Step();
    GameLoadStatus status = initializer.Status();
    EXPECT_FALSE(status.loading);
    EXPECT_EQ(status.failed, c.failed);
    EXPECT_EQ(status.finished, !c.failed);
    EXPECT_EQ(status.error_code, c.error_code);
    EXPECT_FLOAT_EQ(status.progress, c.progress);
    EXPECT_EQ(dll.IsRunning(), !c.failed);
  }
}

TEST_F(GameInitializerFlowTest, ProgressIsVisibleBetweenSteps) {
  Current().steps = {{0, 0, 0, 0.25f}, {7, 0, 0, 0.5f}, {0, 0, 1, 1.0f}};
  ASSERT_TRUE(Request());
  initializer_.Step();
  // The first step only loads the module; this second one makes the game's first init step and
  // brings 0.25.
  initializer_.Step();
  EXPECT_FLOAT_EQ(initializer_.Status().progress, 0.25f);
  initializer_.Step();
  GameLoadStatus status = initializer_.Status();
  EXPECT_FLOAT_EQ(status.progress, 0.5f);
  EXPECT_EQ(status.error_code, 7);
  EXPECT_TRUE(status.loading);
  EXPECT_FALSE(status.failed);
}

TEST_F(GameInitializerFlowTest, TheGameIsRequestedOnce) {
  Current().steps = {{0, 0, 0, 0.5f}};
  ASSERT_TRUE(Request());
  EXPECT_FALSE(Request());  // while loading
  // Only the load happens here, so the script can still be replaced before the game's first step
  // reads it.
  initializer_.Step();
  Current().steps = {{0, 0, 1, 1.0f}};
  EXPECT_TRUE(StepUntilEnd().finished);
  // The request is refused even though nothing is loading any more, and the extra Step adds no
  // call to the list.
  EXPECT_FALSE(Request());  // after the end: nothing starts again
  initializer_.Step();
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init", "DoInitStep"}));
}

TEST_F(GameInitializerFlowTest, LauncherThreadPollsWhileTheMainThreadSteps) {
  // There are 200 unfinished steps and one final step, so with the loading step the main thread
  // needs 202 passes. The default limit of 20 would leave the launcher thread polling forever and
  // join would never return.
  Current().steps.assign(200, StepResult{0, 0, 0, 0.5f});
  Current().steps.push_back({0, 0, 1, 1.0f});
  ASSERT_TRUE(Request());
  // The thread reads nothing but Status; the script and the fake game are used by the main thread
  // alone.
  std::thread launcher([this] {
    GameLoadStatus status;
    float last = 0.0f;
    do {
      status = initializer_.Status();
      // Progress may repeat but must not go back between polls: 0, then 0.5, then 1.
      EXPECT_GE(status.progress, last);
      last = status.progress;
    } while (!status.finished && !status.failed);
  });
  StepUntilEnd(1000);
  launcher.join();
  EXPECT_TRUE(initializer_.Status().finished);
}

TEST_F(GameInitializerFlowTest, LoadingIsLogged) {
  testutil::TempDir dir;
  // The log opens under a relative name, so the current directory decides where it lands. Being
  // declared after dir, this guard is destroyed first, before the temporary directory.
  testutil::ScopedCurrentDir in_dir(dir.path());
  LogMgr& log = LogMgr::Instance();
  ASSERT_TRUE(log.Open());
  loader_.load_fails = true;
  ASSERT_TRUE(Request());
  initializer_.Step();
  // The log is closed before it is read, so that its lines are in the file.
  log.Close();
  std::string text = testutil::ReadFile(dir.path() / "gameupdater.log");
  EXPECT_NE(text.find("<INF>: Run game at C:\\work\\."), std::string::npos) << text;
  // A refused open ends the load within the first step: the path is logged as an error and the
  // status carries code 1.
  EXPECT_NE(text.find("<ERR>: Load game dll C:\\work\\game.dll failed."), std::string::npos) << text;
  GameLoadStatus status = initializer_.Status();
  EXPECT_TRUE(status.failed);
  EXPECT_EQ(status.error_code, 1);
}

}  // namespace
