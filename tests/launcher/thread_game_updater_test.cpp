// The flags and queues the main thread and the launcher thread share.
#include "launcher/thread_game_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The launcher thread loops until QuitRequested turns true and nothing else in the test raises
// that request, so a Join that only waited would hang here.
TEST(ThreadGameUpdater, JoinAsksTheThreadToQuitAndWaitsForIt) {
  ThreadGameUpdater shared;
  std::atomic<bool> saw_quit{false};
  ASSERT_TRUE(shared.Start([&] {
    while (!shared.QuitRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_quit = true;
    shared.RequestExit();
  }));
  EXPECT_FALSE(shared.Start([] {}));  // one launcher thread at a time
  // Still kWait, because the thread calls RequestExit only after it has seen the quit request,
  // which Join has yet to make.
  EXPECT_EQ(shared.PollHandOver(), ThreadGameUpdater::HandOver::kWait);
  shared.Join();
  EXPECT_TRUE(saw_quit);
  EXPECT_FALSE(shared.QuitRequested());  // cleared after the join
  EXPECT_FALSE(shared.running());
  // Join clears the quit request but leaves the exit request standing, so the main thread can
  // still read the thread's decision after it has ended.
  EXPECT_EQ(shared.PollHandOver(), ThreadGameUpdater::HandOver::kExit);
  shared.Join();  // no thread: nothing happens
}

TEST(ThreadGameUpdater, StartingTheGameWinsOverExit) {
  ThreadGameUpdater shared;
  ASSERT_TRUE(shared.Start([&] { shared.RequestStartGame(); }));
  while (shared.PollHandOver() == ThreadGameUpdater::HandOver::kWait) std::this_thread::yield();
  EXPECT_EQ(shared.PollHandOver(), ThreadGameUpdater::HandOver::kStartGame);
  shared.Join();
  // The exit request comes last and still loses, so the answer does not depend on the order of the
  // two requests.
  shared.RequestExit();
  EXPECT_EQ(shared.PollHandOver(), ThreadGameUpdater::HandOver::kStartGame);
  // Both requests are pending here. Had Reset dropped only the start request, the next poll would
  // answer kExit.
  shared.Reset();
  EXPECT_EQ(shared.PollHandOver(), ThreadGameUpdater::HandOver::kWait);
}

TEST(ThreadGameUpdater, QueuesAreTakenWholeInOrder) {
  ThreadGameUpdater shared;
  constexpr int kEvents = 2000;
  // The page-event queue filled from another thread while this one takes.
  ASSERT_TRUE(shared.Start([&] {
    for (int i = 0; i < kEvents; ++i) shared.PushPageEvent(L"event", std::to_wstring(i));
  }));
  // Carries the expected number across batches: a take may return nothing or only part of the
  // events, and a lost, repeated or reordered one breaks the count.
  int next = 0;
  while (next < kEvents) {
    for (const EventPair& e : shared.TakePageEvents()) {
      ASSERT_EQ(e.first, L"event");
      ASSERT_EQ(e.second, std::to_wstring(next));
      ++next;
    }
  }
  shared.Join();
  EXPECT_TRUE(shared.TakePageEvents().empty());

  shared.PushGameEvent(L"a", L"1");
  shared.PushGameEvent(L"b", L"");
  const std::deque<EventPair> taken = shared.TakeGameEvents();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (EventPair{L"a", L"1"}));
  // An empty second string still makes an event; it is not dropped.
  EXPECT_EQ(taken[1], (EventPair{L"b", L""}));
  EXPECT_TRUE(shared.TakeGameEvents().empty());
}

}  // namespace
