// The daemon's own counts: a count's last 60 s as the seconds go by, counts added by several
// threads at once, the latency quantiles against the true ones, and the link's drops and age.
#include "core/health.h"
#include "core/latency_window.h"
#include "core/minute_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorvex::agent {
namespace {

using namespace std::chrono_literals;

// Each case feeds seconds to a fresh count and reads it at readAt. The expected WindowCount is the
// total ever added, then the events whose second lies in the 60 s ending at readAt, so at 1000 the
// window runs from 941 through 1000.
TEST(MinuteCount, TheLastSixtySecondsFollowTheClock) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> events;
    std::int64_t readAt;
    WindowCount expected;
  };
  // 940 is 60 s before 1000, so it drops out. In the reused-slot case the one event at 1000
  // replaces the two at 940 rather than adding to them, leaving 1. An event after readAt counts in
  // the total only. At second 5 the window starts below zero and both events still count.
  const Case cases[] = {
      {"nothing yet", {}, 1000, {0, 0}},
      {"this second", {1000, 1000}, 1000, {2, 2}},
      {"59 s ago is still in", {941, 1000}, 1000, {2, 2}},
      {"60 s ago is out", {940, 1000}, 1000, {2, 1}},
      {"a slot reused a minute later counts its new second only", {940, 940, 1000}, 1000, {3, 1}},
      {"an old slot is not counted when read long after", {1000, 1001}, 5000, {2, 0}},
      {"read before the events' second", {1000}, 999, {1, 0}},
      {"early seconds of the clock", {0, 3}, 5, {2, 2}},
  };
  for (const auto& c : cases) {
    MinuteCount count;
    for (const auto second : c.events) {
      count.add(second);
    }
    EXPECT_EQ(count.read(c.readAt), c.expected) << c.name;
  }
}

// Look-ups come from the request server's thread and the look-up lane's at once, within one
// second as across seconds: no count is lost.
TEST(MinuteCount, ThreadsAddingAtOnceLoseNothing) {
  // Four threads add 50000 each, cycling over seconds 100, 101 and 102. Read at 102, the window
  // from 43 to 102 holds them all, so both fields are 200000 only if no concurrent add is lost.
  MinuteCount count;
  constexpr int kThreads = 4;
  constexpr std::int64_t kPerThread = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&count] {
      for (std::int64_t i = 0; i < kPerThread; ++i) {
        count.add(100 + i % 3);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto total = static_cast<std::uint64_t>(kThreads * kPerThread);
  EXPECT_EQ(count.read(102), (WindowCount{total, total}));
}

// The step ns * 9 / 8 + 1 visits 1, 2, ..., 8, 10, 12 and on up to 2^40; the + 1 keeps small
// values moving, since 1 * 9 / 8 is still 1. Every value must lie below its bucket's bound and at
// or above the previous bucket's, so buckets are ordered and disjoint.
TEST(LatencyWindow, EachBucketHoldsLessThanAQuarterAboveItsLeast) {
  for (std::uint64_t ns = 1; ns < (1ULL << 40); ns = ns * 9 / 8 + 1) {
    const auto bucket = LatencyWindow::bucketOf(ns);
    ASSERT_LT(bucket, LatencyWindow::kBuckets);
    if (bucket + 1 < LatencyWindow::kBuckets) {
      EXPECT_LT(ns, LatencyWindow::upperBound(bucket)) << ns;
    }
    // From 1024 ns on, a bound may exceed the value by at most a quarter plus one: for 1024 the
    // bound is at most 1281.
    if (ns >= 1024 && bucket + 1 < LatencyWindow::kBuckets) {
      EXPECT_LE(LatencyWindow::upperBound(bucket), ns + ns / 4 + 1) << ns;
    }
    if (bucket > 0) {
      EXPECT_GE(ns, LatencyWindow::upperBound(bucket - 1)) << ns;
    }
  }
}

// The 99th percentile of 100 replies is the 99th smallest: one 5 ms reply leaves it at 20 us, and
// two make it 5 ms. Replies from second 10 fall outside the window 11 to 70 but stay in
// totalCount. 300 ns replies are expected to read as at least 1 us.
TEST(LatencyWindow, QuantilesAreUpperBoundsOfTheTrueOnesOverTheLastMinute) {
  struct Case {
    const char* name;
    // (latency, second) pairs.
    std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> replies;
    std::int64_t readAt;
    std::uint64_t count;
    std::chrono::nanoseconds p50, p99, max;
  };
  const auto many = [](std::chrono::nanoseconds latency, int times, std::int64_t second) {
    return std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>>(times, {latency, second});
  };
  const auto join = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"one reply", many(20us, 1, 10), 10, 1, 20us, 20us, 20us},
      {"a slow one in a hundred is the 99th percentile's neighbour",
       join(many(20us, 99, 10), many(5ms, 1, 10)), 10, 100, 20us, 20us, 5ms},
      {"two slow ones in a hundred make the 99th percentile",
       join(many(20us, 98, 10), many(5ms, 2, 10)), 10, 100, 20us, 5ms, 5ms},
      {"older than a minute is left out", join(many(5ms, 50, 10), many(20us, 10, 70)), 70, 10, 20us,
       20us, 20us},
      {"below a microsecond", many(300ns, 3, 10), 10, 3, 1us, 1us, 1us},
      {"nothing in the last minute", many(20us, 5, 10), 200, 0, 0ns, 0ns, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyWindow window;
    for (const auto& [latency, second] : c.replies) {
      window.record(latency, second);
    }
    const auto summary = window.read(c.readAt);
    EXPECT_EQ(summary.count, c.count);
    EXPECT_EQ(summary.totalCount, c.replies.size());
    // With no reply in the window, the three fields are empty rather than zero.
    if (c.count == 0) {
      EXPECT_FALSE(summary.p50 || summary.p99 || summary.max);
      continue;
    }
    ASSERT_TRUE(summary.p50 && summary.p99 && summary.max);
    // At or above the true value, by less than a quarter, and never above the longest.
    for (const auto& [found, truth] :
         {std::pair{*summary.p50, c.p50}, std::pair{*summary.p99, c.p99}}) {
      EXPECT_GE(found, truth);
      EXPECT_LE(found, truth + truth / 4);
      EXPECT_LE(found, *summary.max);
    }
    EXPECT_GE(*summary.max, c.max);
    // The maximum is held tighter than the quantiles: it may be less than 1 us above the true
    // longest.
    EXPECT_LT(*summary.max, c.max + 1us);
  }
}

// The constructor's start time comes back as since, and its callable's result as
// storeWritesPending. The drop at 1005 s has left the 1016 to 1075 window by the report, hence {1,
// 0}. The link has been up since 1010 s, so 1075 - 1010 = 65.
TEST(Health, LinkDropsAndTheTimeSinceTheLinkCameUp) {
  Health health(1'765'000'000, [] { return std::uint64_t{2}; });
  const Health::Clock::time_point start(1000s);
  EXPECT_FALSE(health.report(start).linkUpSeconds);
  health.linkChanged(true, start);
  health.linkChanged(false, start + 5s);
  // Told again that it is down: no second drop.
  health.linkChanged(false, start + 6s);
  health.linkChanged(true, start + 10s);
  const auto report = health.report(start + 75s);
  EXPECT_EQ(report.linkDrops, (WindowCount{1, 0}));
  EXPECT_EQ(report.linkUpSeconds, 65);
  EXPECT_EQ(report.since, 1'765'000'000);
  EXPECT_EQ(report.storeWritesPending, 2u);
}

} // namespace
} // namespace quorvex::agent
