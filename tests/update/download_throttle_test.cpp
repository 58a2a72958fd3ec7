// The engine's bandwidth limits on a clock of the test's own: the rate held
// over 20 s by downloaders polled every millisecond (and every 16, as a
// Windows timer does), bursts no longer than a quarter of a second, and the
// playing rate that holds back only background work while the game runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "update/download_throttle.h"

using FileSystem::DownloadThrottle;
using FileSystem::TokenBucket;

namespace {

uint32_t g_now = 5000;
uint32_t FakeNow() { return g_now; }

constexpr uint32_t kPiece = 4096;
constexpr int kPiecesPerCall = 1024;

struct Outcome {
  uint64_t total = 0;        // bytes taken over the run
  uint64_t busiest_second = 0;  // the most taken within any 1000 ms
};

// `downloaders` polled every `poll_ms` for `seconds`, with more to receive
// than any cap lets through.
Outcome Drive(DownloadThrottle& throttle, bool background, int downloaders, uint32_t poll_ms, int seconds) {
  Outcome out;
  std::deque<std::pair<uint32_t, uint64_t>> window;  // (time, bytes) of the last second
  uint64_t in_window = 0;
  const uint32_t end = g_now + seconds * 1000u;
  while (g_now < end) {
    // As a downloader does: pieces while the throttle lets it, at most
    // kPiecesPerCall in one call.
    uint64_t taken = 0;
    for (int d = 0; d < downloaders; ++d) {
      for (int n = 0; n < kPiecesPerCall && throttle.MayReceive(background); ++n) {
        throttle.Take(background, kPiece);
        taken += kPiece;
      }
    }
    out.total += taken;
    window.emplace_back(g_now, taken);
    in_window += taken;
    while (!window.empty() && g_now - window.front().first >= 1000) {
      in_window -= window.front().second;
      window.pop_front();
    }
    out.busiest_second = std::max(out.busiest_second, in_window);
    g_now += poll_ms;
  }
  return out;
}

TEST(DownloadThrottleTest, HoldsTheCapOverTwentySecondsWithoutBurstsBeyondAQuarterSecond) {
  struct Case {
    uint64_t rate;
    int downloaders;
    uint32_t poll_ms;
  };
  for (const Case& c : {Case{1 << 20, 5, 1}, Case{5 << 20, 5, 1}, Case{20 << 20, 5, 1}, Case{20 << 20, 1, 16},
                        Case{256 << 10, 1, 1}, Case{1000, 5, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " B/s, " << c.downloaders << " downloaders every " << c.poll_ms
                                    << " ms");
    DownloadThrottle throttle(FakeNow);
    throttle.Configure(c.rate, 0);
    ASSERT_TRUE(throttle.limited());
    const Outcome out = Drive(throttle, false, c.downloaders, c.poll_ms, 20);
    const uint64_t goal = c.rate * 20;
    // At most the full bucket it starts with and a piece per downloader
    // beyond the goal; at least the goal less what one poll can owe.
    EXPECT_LE(out.total, goal + c.rate / 4 + kPiece * c.downloaders);
    EXPECT_GE(out.total + kPiece * c.downloaders, goal);
    EXPECT_LE(out.busiest_second, c.rate + c.rate / 4 + kPiece * c.downloaders);
  }
}

TEST(DownloadThrottleTest, ThePlayingRateHoldsBackOnlyBackgroundWorkAndOnlyWhileTheGameRuns) {
  DownloadThrottle throttle(FakeNow);
  throttle.Configure(0, 256 << 10);
  EXPECT_FALSE(throttle.limited());  // no cap, no game: nothing is asked
  EXPECT_GT(Drive(throttle, true, 5, 1, 1).total, uint64_t(5) << 20);

  throttle.SetPlaying(true);
  EXPECT_TRUE(throttle.limited());
  const Outcome background = Drive(throttle, true, 1, 1, 10);
  EXPECT_LE(background.total, (uint64_t(256) << 10) * 10 + (64 << 10) + kPiece);
  EXPECT_GE(background.total + kPiece, (uint64_t(256) << 10) * 10);
  // What the game waits for is not held back, even while background work
  // owes its bucket.
  throttle.Take(true, 1 << 20);
  EXPECT_FALSE(throttle.MayReceive(true));
  EXPECT_GT(Drive(throttle, false, 5, 1, 1).total, uint64_t(5) << 20);

  throttle.SetPlaying(false);
  EXPECT_FALSE(throttle.limited());
  EXPECT_TRUE(throttle.MayReceive(true));
}

TEST(DownloadThrottleTest, BackgroundWorkWhileTheGameRunsStaysUnderTheCapToo) {
  DownloadThrottle throttle(FakeNow);
  throttle.Configure(100 << 10, 1 << 20);
  throttle.SetPlaying(true);
  const Outcome out = Drive(throttle, true, 3, 1, 10);
  EXPECT_LE(out.total, (uint64_t(100) << 10) * 10 + (25 << 10) + 3 * kPiece);
}

TEST(TokenBucketTest, CarriesFractionsOfABytePastEachMillisecond) {
  // 1500 bytes a second is 1.5 bytes a millisecond: rounding each refill
  // down would lose a third of the rate.
  TokenBucket bucket;
  bucket.SetRate(1500, 0);
  uint64_t taken = 0;
  for (uint32_t now = 0; now < 60000; ++now) {
    if (!bucket.HasTokens(now)) continue;
    bucket.Take(100, now);
    taken += 100;
  }
  EXPECT_GE(taken, 1500u * 60);
  EXPECT_LE(taken, 1500u * 60 + 375 + 100);
}

}  // namespace
