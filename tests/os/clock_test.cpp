#include "os/clock.h"

#include <gtest/gtest.h>

#include "os/process.h"

namespace {

TEST(Clock, TickAdvancesAcrossASleep) {
  uint32_t before = os::TickCount();
  os::SleepMilliseconds(60);
  uint32_t elapsed = os::TickCount() - before;  // unsigned difference survives a wrap
  // The system tick moves in steps of up to about 16 ms, so the count can
  // show one step less than was slept.
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(Clock, LocalTimeIsPlausible) {
  os::LocalTime t = os::Now();
  EXPECT_GE(t.year, 2020u);
  EXPECT_GE(t.month, 1u);
  EXPECT_LE(t.month, 12u);
  EXPECT_LE(t.hour, 23u);
}

TEST(Process, ExecutablePathNamesThisTest) {
  std::wstring path = os::ExecutablePath();
  EXPECT_NE(path.find(L"os_tests"), std::wstring::npos);
}

}  // namespace
