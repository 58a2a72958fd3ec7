/*
 * Checks that the worker thread repeats a step function until the step ends it or Stop does, and
 * that Stop and Wake interrupt the wait between steps.
 */
#include "base/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using FileSystem::WorkerThread;

namespace {

struct Counter {
  std::atomic<int> steps{0};
  int stop_after = 0;
  int sleep = 0;
};

// The return value steers the worker: a negative one ends the thread, any other is the wait in
// milliseconds before the next step.
int Step(void* argument) {
  auto* c = static_cast<Counter*>(argument);
  int n = ++c->steps;
  return (c->stop_after != 0 && n >= c->stop_after) ? -1 : c->sleep;
}

TEST(WorkerThread, RunsStepsUntilOneReturnsNegative) {
  Counter c;
  c.stop_after = 5;
  WorkerThread w;
  ASSERT_TRUE(w.Start(&Step, &c));
  // A second Start is refused until the first run has been joined.
  EXPECT_FALSE(w.Start(&Step, &c));
  w.Join();
  EXPECT_EQ(c.steps, 5);
}

TEST(WorkerThread, StopCutsALongSleepShort) {
  Counter c;
  c.sleep = 60000;
  WorkerThread w;
  ASSERT_TRUE(w.Start(&Step, &c));
  while (c.steps == 0) std::this_thread::yield();
  auto begin = std::chrono::steady_clock::now();
  w.Stop();
  // Generous: a failure here means Stop waited out the minute.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(c.steps, 1);
  EXPECT_FALSE(w.running());
}

TEST(WorkerThread, WakeRunsTheNextStepNow) {
  Counter c;
  c.sleep = 60000;
  WorkerThread w;
  ASSERT_TRUE(w.Start(&Step, &c));
  while (c.steps == 0) std::this_thread::yield();
  w.Wake();
  while (c.steps < 2) std::this_thread::yield();
  w.Stop();
  EXPECT_GE(c.steps, 2);
}

}  // namespace
