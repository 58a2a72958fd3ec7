// GameDll's rules with a game made of plain functions: which calls reach the
// game in which state, and how posted events wait for the game's messages.
#include "gamehost/game_dll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/publisher_key.h"
#include "fake_game.h"

namespace {

using fakegame::Current;

// Drives a GameDll through load, init steps, running and unload, and compares the calls that
// reached the scripted game with the state GameDll was in. Load opens the module and calls Init,
// DoInitStep moves the game to running, and from then on direct calls pass through while each
// window message also delivers one queued event. The script in Current() is shared by the whole
// process, so SetUp resets it, and tests that loop over cases reset it again for each one. Module
// counts live in the fixture's loader and survive those resets.
class GameDllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakegame::Reset();
    params_.pszWorkDir = L"C:\\work\\";
  }
  // The handler is process-wide and may capture a test's local GameDll by reference, so it must
  // not outlive the test.
  void TearDown() override { SetGameEventHandler(nullptr); }

  // Loads and steps the game until it runs.
  void LoadRunning(GameDll& dll) {
    ASSERT_EQ(dll.Load(params_), 0);
    int32_t failed = 0, done = 0;
    float progress = 0;
    ASSERT_EQ(dll.DoInitStep(failed, done, progress), 0);
    ASSERT_TRUE(dll.IsRunning());
  }

  // As a fixture member the loader outlives every GameDll local to a test, which still needs it to
  // free its module.
  fakegame::Loader loader_;
  GameInitParams params_{};
};

TEST_F(GameDllTest, LoadsFromTheWorkDirectoryByTheSystemsName) {
  struct Case {
    bool nt5;
    const wchar_t* expected;
  };
  // The file name is appended directly to the work directory, which already ends in a separator.
  for (const Case& c : {Case{false, L"C:\\work\\game.dll"}, Case{true, L"C:\\work\\game_xp.dll"}}) {
    loader_.nt5 = c.nt5;
    GameDll dll(loader_);
    EXPECT_EQ(dll.Load(params_), 0);
    EXPECT_EQ(Current().dll_path, c.expected);
  }
}

TEST_F(GameDllTest, LoadFailuresAreErrorOne) {
  {
    loader_.load_fails = true;
    GameDll dll(loader_);
    EXPECT_EQ(dll.Load(params_), 1);
    EXPECT_FALSE(dll.IsLoaded());
  }
  {
    // No VelmoraClient_Init: freed again, and the game's exit is never called
    // for a game that was never initialised.
    fakegame::Reset();
    loader_.load_fails = false;
    loader_.missing = {"VelmoraClient_Init"};
    GameDll dll(loader_);
    EXPECT_EQ(dll.Load(params_), 1);
    EXPECT_FALSE(dll.IsLoaded());
    // The refused open in the first block counted nothing, so both counters are 1 here: one module
    // opened and the same one closed.
    EXPECT_EQ(loader_.freed, loader_.loaded);
    EXPECT_TRUE(Current().calls.empty());
  }
  {
    // Without a work directory nothing is loaded by its bare name.
    fakegame::Reset();
    loader_.missing.clear();
    // The loader's counters are not cleared by Reset, so the check compares with the count before
    // this load.
    int loaded_before = loader_.loaded;
    GameDll dll(loader_);
    GameInitParams no_dir{};
    EXPECT_EQ(dll.Load(no_dir), 1);
    EXPECT_EQ(loader_.loaded, loaded_before);
  }
}

// With a publisher key configured the module loads only when the store that
// installed it says it came through verified packages; without a store
// nothing counts as verified.
TEST_F(GameDllTest, ModuleCheckDecidesBeforeTheModuleIsOpened) {
  const std::string plain_xml = "<Config><Update Enable=\"true\"/></Config>";
  ConfigMgr plain;
  ASSERT_TRUE(plain.LoadXml(plain_xml.data(), plain_xml.size()));
  // The key is a plain attribute of the Update element; the other configuration has the element
  // without it and yields an empty key.
  const std::string keyed_xml = "<Config><Update PublisherKey=\"" + std::string(64, 'a') + "\"/></Config>";
  ConfigMgr keyed;
  ASSERT_TRUE(keyed.LoadXml(keyed_xml.data(), keyed_xml.size()));
  EXPECT_EQ(PublisherKey(keyed), std::string(64, 'a'));
  EXPECT_EQ(PublisherKey(plain), "");

  std::vector<std::string> asked;
  struct Case {
    const char* name;
    GameModuleCheck check;
    bool nt5;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"no key: no check", VerifiedGameModuleCheck(plain, nullptr), false, true},
      {"a key and no store", VerifiedGameModuleCheck(keyed, [] { return nullptr; }), false, false},
      {"a key and no store getter", VerifiedGameModuleCheck(keyed, nullptr), true, false},
      {"a check that says no",
       [&](const std::string& name) {
         // Recording the name shows both that the check was asked and which file it was asked
         // about.
         asked.push_back(name);
         return false;
       },
       true, false},
      {"a check that says yes",
       [&](const std::string& name) {
         asked.push_back(name);
         return true;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakegame::Reset();
    loader_.nt5 = c.nt5;
    const int loaded_before = loader_.loaded;
    GameDll dll(loader_);
    dll.SetModuleCheck(c.check);
    EXPECT_EQ(dll.Load(params_), c.loads ? 0 : 1);
    // A refused module must not even be opened, so the open count stays unchanged, while an
    // accepted one raises it by exactly one.
    EXPECT_EQ(loader_.loaded - loaded_before, c.loads ? 1 : 0);
    EXPECT_EQ(dll.IsLoaded(), c.loads);
  }
  // Only the two recording cases add names. The first runs with nt5 set and the second without,
  // and the check receives the bare file name, not the full path.
  EXPECT_EQ(asked, (std::vector<std::string>{"game_xp.dll", "game.dll"}));
}

// A non-zero result from Init is passed on as it is, but the module is not freed at that point.
// Init did run, so Unload still has to call Exit before the module is closed.
TEST_F(GameDllTest, InitResultIsTheLoadResultAndTheGameStaysLoaded) {
  Current().init_result = 9;
  GameDll dll(loader_);
  EXPECT_EQ(dll.Load(params_), 9);
  EXPECT_TRUE(dll.IsLoaded());
  dll.Unload();
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init", "Exit"}));
  EXPECT_EQ(loader_.freed, 1);
}

TEST_F(GameDllTest, StepNeedsTheInitialisedFlagAndRunsOnDoneWithoutError) {
  struct Case {
    int32_t set_initialized;
    fakegame::StepResult step;
    int32_t expected_result;
    bool expected_running;
  };
  // Running needs all three at once: result 0, done set and failed clear. In the first case the 1
  // comes from GameDll itself, because the scripted step would have returned 0 and is never
  // reached.
  const Case cases[] = {
      {0, {0, 0, 1, 1.0f}, 1, false},  // flag never set: no step call at all
      {1, {0, 0, 0, 0.5f}, 0, false},  // not done yet
      {1, {0, 0, 1, 1.0f}, 0, true},   // done
      {1, {7, 0, 1, 1.0f}, 7, false},  // done with an error code
      {1, {0, 1, 1, 1.0f}, 0, false},  // done and failed at once
  };
  for (const Case& c : cases) {
    fakegame::Reset();
    Current().set_initialized = c.set_initialized;
    Current().steps = {c.step};
    GameDll dll(loader_);
    ASSERT_EQ(dll.Load(params_), 0);
    int32_t failed = 0, done = 0;
    float progress = 0;
    EXPECT_EQ(dll.DoInitStep(failed, done, progress), c.expected_result);
    EXPECT_EQ(dll.IsRunning(), c.expected_running);
    EXPECT_EQ(Current().step_calls, c.set_initialized != 0 ? 1 : 0);
  }
}

TEST_F(GameDllTest, CallsReachTheGameOnlyWhileItRuns) {
  GameDll dll(loader_);
  // The load is complete but no step has run, so the game is initialised without running.
  Current().steps = {{0, 0, 0, 0.5f}};
  ASSERT_EQ(dll.Load(params_), 0);
  dll.SetFireEventFunction(&GameEventCallback);  // also before the game runs
  dll.Run();
  dll.Activate();
  dll.FireEvent(L"Early", L"x");
  // The fake answers 40 plus the message number, so 0 instead of 55 shows that the message never
  // got there.
  EXPECT_EQ(dll.WindowProc(nullptr, 15, 0, 0), 0);
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init", "SetFireEventFunction"}));
  EXPECT_TRUE(Current().fired.empty());
  EXPECT_TRUE(Current().messages.empty());
  EXPECT_EQ(Current().callback, &GameEventCallback);

  // No step has been taken yet, so the replaced script starts at its first entry and one call is
  // enough to reach running.
  Current().steps = {{0, 0, 1, 1.0f}};
  int32_t failed = 0, done = 0;
  float progress = 0;
  dll.DoInitStep(failed, done, progress);
  dll.Run();
  dll.Activate();
  // A null parameter goes through FireEvent unchanged; the fake writes it down as "(null)".
  // PostEvent differs: its null arrives as an empty string.
  dll.FireEvent(L"Now", nullptr);
  EXPECT_EQ(dll.WindowProc(nullptr, 15, 0, 0), 40 + 15);
  EXPECT_EQ(Current().fired, (std::vector<std::pair<std::wstring, std::wstring>>{{L"Now", L"(null)"}}));

  dll.Unload();
  EXPECT_FALSE(dll.IsRunning());
  // Unload ends the running state, so this call is dropped and Exit stays last in the list.
  dll.Activate();
  EXPECT_EQ(Current().calls,
            (std::vector<std::string>{"Init", "SetFireEventFunction", "DoInitStep", "Run", "Activate", "Exit"}));
}

TEST_F(GameDllTest, MissingOptionalExportsAreSkipped) {
  // Only Init and DoInitStep are left, the two exports a game needs to reach running.
  loader_.missing = {"VelmoraClient_Run",      "VelmoraClient_Exit",      "VelmoraClient_WindowProc",
                     "VelmoraClient_Activate", "VelmoraClient_FireEvent", "VelmoraClient_SetFireEventFunction"};
  GameDll dll(loader_);
  LoadRunning(dll);
  dll.SetFireEventFunction(&GameEventCallback);
  dll.Run();
  dll.Activate();
  dll.FireEvent(L"e", L"p");
  dll.PostEvent(L"e", L"p");
  EXPECT_EQ(dll.WindowProc(nullptr, 15, 0, 0), 0);
  EXPECT_FALSE(dll.HasWindowProc());
  dll.Unload();
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init", "DoInitStep"}));
}

TEST_F(GameDllTest, PostedEventsWaitForTheGameAndGoOnePerMessage) {
  GameDll dll(loader_);
  dll.PostEvent(L"First", L"1");
  // An event without a name is dropped, which is why two of the three posts are counted.
  dll.PostEvent(nullptr, L"ignored");
  dll.PostEvent(L"Second", nullptr);
  EXPECT_EQ(dll.PendingEventCount(), 2u);

  // The first step leaves the game loading and the second finishes it, so messages can be sent on
  // both sides of the change.
  Current().steps = {{0, 0, 0, 0.3f}, {0, 0, 1, 1.0f}};
  ASSERT_EQ(dll.Load(params_), 0);
  int32_t failed = 0, done = 0;
  float progress = 0;
  dll.DoInitStep(failed, done, progress);
  dll.WindowProc(nullptr, 1, 0, 0);  // not running yet: the events wait
  EXPECT_EQ(dll.PendingEventCount(), 2u);
  EXPECT_TRUE(Current().fired.empty());

  dll.DoInitStep(failed, done, progress);
  ASSERT_TRUE(dll.IsRunning());
  dll.WindowProc(nullptr, 2, 0, 0);
  EXPECT_EQ(Current().fired, (std::vector<std::pair<std::wstring, std::wstring>>{{L"First", L"1"}}));
  // Message 3 carries the second event and message 4 finds the queue empty; both still reach the
  // game.
  dll.WindowProc(nullptr, 3, 0, 0);
  dll.WindowProc(nullptr, 4, 0, 0);
  EXPECT_EQ(Current().fired, (std::vector<std::pair<std::wstring, std::wstring>>{{L"First", L"1"}, {L"Second", L""}}));
  // Message 1 came before the game ran and is missing here: early messages are lost, while early
  // events are kept.
  EXPECT_EQ(Current().messages, (std::vector<uint32_t>{2, 3, 4}));
}

TEST_F(GameDllTest, GameMayPostBackWhileAnEventIsDelivered) {
  GameDll dll(loader_);
  LoadRunning(dll);
  dll.SetFireEventFunction(&GameEventCallback);
  // The loader's handler answers every event by posting a reply to the game,
  // from inside the game's own FireEvent: the queue's lock is already held.
  SetGameEventHandler([&dll](const wchar_t* name, const wchar_t*) {
    if (std::wstring(name) == L"Charge") dll.PostEvent(L"ChargeRespond", L"-1");
  });
  Current().on_fire_event = [](const wchar_t* name, const wchar_t*) {
    if (std::wstring(name) == L"Ask") Current().callback(nullptr, L"Charge", nullptr);
  };
  dll.PostEvent(L"Ask", L"");
  // One message runs the whole chain: Ask is delivered, the game calls back with Charge, and the
  // handler posts ChargeRespond.
  dll.WindowProc(nullptr, 1, 0, 0);
  // The reply joins the queue but is not delivered within the same message, so one event still
  // waits for message 2.
  EXPECT_EQ(dll.PendingEventCount(), 1u);
  dll.WindowProc(nullptr, 2, 0, 0);
  EXPECT_EQ(Current().fired,
            (std::vector<std::pair<std::wstring, std::wstring>>{{L"Ask", L""}, {L"ChargeRespond", L"-1"}}));
}

TEST_F(GameDllTest, EventsPostedFromOtherThreadsArriveInOrder) {
  GameDll dll(loader_);
  LoadRunning(dll);
  constexpr int kPerThread = 500;
  // Both threads wait for this flag so that their posts overlap instead of one thread finishing
  // first.
  std::atomic<bool> go{false};
  auto poster = [&](const wchar_t* tag) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) dll.PostEvent(tag, std::to_wstring(i).c_str());
  };
  std::thread a(poster, L"a"), b(poster, L"b");
  go = true;
  size_t delivered = 0;
  // PostEvent only queues, and delivery happens in WindowProc on this thread, so the fake's
  // unlocked record of events is touched by one thread alone. The loop ends after 2 * 500 = 1000
  // deliveries.
  while (delivered < 2 * kPerThread) {
    if (dll.PendingEventCount() == 0) {
      std::this_thread::yield();
      continue;
    }
    dll.WindowProc(nullptr, 0, 0, 0);
    delivered = Current().fired.size();
  }
  a.join();
  b.join();
  // The two threads may interleave freely, as in a0, b0, b1, a1, so order is checked per tag: each
  // tag must count 0, 1, 2 without gaps or repeats.
  int next_a = 0, next_b = 0;
  for (const auto& [name, param] : Current().fired) {
    int& next = name == L"a" ? next_a : next_b;
    EXPECT_EQ(param, std::to_wstring(next));
    ++next;
  }
  EXPECT_EQ(next_a, kPerThread);
  EXPECT_EQ(next_b, kPerThread);
}

TEST_F(GameDllTest, LoadingAgainUnloadsTheEarlierGame) {
  GameDll dll(loader_);
  LoadRunning(dll);
  // The second Load calls Exit on the running game and frees its module before the new Init. The
  // new game must then be stepped again before it runs.
  ASSERT_EQ(dll.Load(params_), 0);
  EXPECT_FALSE(dll.IsRunning());
  EXPECT_EQ(loader_.freed, 1);
  EXPECT_EQ(Current().calls, (std::vector<std::string>{"Init", "DoInitStep", "Exit", "Init"}));
}

}  // namespace
