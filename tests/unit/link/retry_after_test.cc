// A busy backend's Retry-After: which values are a wait and which are read as absent, and the
// wait it gives with the agent's own.
#include "link/reconnect_backoff.h"
#include "link/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

using std::chrono::seconds;

// Sunday 13 December 2026, 10:00:00.250 UTC.
const RetryAfter::Clock::time_point kNow =
    RetryAfter::Clock::from_time_t(1797156000) + std::chrono::milliseconds(250);

TEST(RetryAfter, ValuesThatAreAWaitAndValuesReadAsAbsent) {
  struct Case {
    const char* value;
    std::optional<long> wait;
  };
  const std::vector<Case> cases = {
      // A number of seconds, up to a day.
      {"120", 120},
      {" 8\t", 8},
      {"0", 0},
      {"007", 7},
      {"86400", 86400},
      // Huge: beyond a day, a time stamp where seconds belong, more digits than any number.
      {"86401", std::nullopt},
      {"1797156000", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      // Garbage and negative numbers.
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5.5", std::nullopt},
      {"5s", std::nullopt},
      {"5 5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"soon", std::nullopt},
      // An HTTP date in each of its three forms; a fraction of a second is waited in full.
      {"Sun, 13 Dec 2026 10:00:10 GMT", 10},
      {"Sunday, 13-Dec-26 10:00:30 GMT", 30},
      {"Sun Dec 13 10:01:00 2026", 60},
      {"Mon Dec 14 10:00:00 2026", 86400},
      // In the past, this very second, or beyond a day.
      {"Sun, 13 Dec 2026 09:59:59 GMT", std::nullopt},
      {"Sun, 13 Dec 2026 10:00:00 GMT", std::nullopt},
      {"Sun Dec  6 10:00:00 2026", std::nullopt},
      {"Sunday, 13-Dec-94 10:00:30 GMT", std::nullopt},
      {"Mon, 14 Dec 2026 10:00:01 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      // Long past: the clock's earliest whole second, the second before it, and years before the
      // clock begins down to the earliest a date may name.
      {"Tue, 21 Sep 1677 00:12:44 GMT", std::nullopt},
      {"Tue, 21 Sep 1677 00:12:43 GMT", std::nullopt},
      {"Fri, 01 Jan 1677 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1000 08:49:37 GMT", std::nullopt},
      {"Sat Jan  1 00:00:00 0000", std::nullopt},
      // Dates that are no dates.
      {"Sun, 13 Dec 2026 10:00:10 UTC", std::nullopt},
      {"sun, 13 dec 2026 10:00:10 GMT", std::nullopt},
      {"Sun, 13 Dec 2026 10:00:10 GMT x", std::nullopt},
      {"Sun, 31 Nov 2026 10:00:10 GMT", std::nullopt},
      {"Sun, 13 Dec 2026 24:00:10 GMT", std::nullopt},
      {"Sun, 13 Dec 2026 10:60:10 GMT", std::nullopt},
      {"Sun, 13 Dec 26 10:00:10 GMT", std::nullopt},
      {"Sun, 1 Dec 2026 10:00:10 GMT", std::nullopt},
      {"Sun Dec 13 10:01:00 26", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Retry-After: \"") + c.value + "\"");
    const auto wait = RetryAfter::read(c.value, kNow);
    ASSERT_EQ(wait.has_value(), c.wait.has_value());
    if (c.wait) {
      EXPECT_EQ(wait->count(), *c.wait);
    }
  }
}

TEST(RetryAfter, OnlyABusyBackendIsHeard) {
  for (const unsigned status : {429u, 503u}) {
    EXPECT_TRUE(RetryAfter::asksToWait(status)) << status;
  }
  for (const unsigned status : {0u, 200u, 301u, 400u, 401u, 403u, 404u, 500u, 502u, 504u}) {
    EXPECT_FALSE(RetryAfter::asksToWait(status)) << status;
  }
}

TEST(RetryAfter, TheLongerWaitPlusUpToATenthAtMostTenMinutes) {
  struct Case {
    unsigned own;
    unsigned retryAfter;
    unsigned low;
    unsigned high;
  };
  const std::vector<Case> cases = {
      {3, 8, 8, 8},         // a tenth of 8 s is no whole second
      {3, 100, 100, 110},   // the backend's is longer
      {25, 10, 25, 27},     // the agent's own is longer
      {15, 0, 15, 16},      // "now" still waits the agent's own
      {30, 30, 30, 33},     // equal
      {2, 580, 580, 600},   // 638 held to 600
      {2, 600, 600, 600},   //
      {2, 86400, 600, 600}, // a day is held to the longest wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("own " + std::to_string(c.own) + ", Retry-After " + std::to_string(c.retryAfter));
    std::set<unsigned> seen;
    for (unsigned i = 0; i < 1000; ++i) {
      seen.insert(ReconnectBackoff::withRetryAfter(c.own, c.retryAfter, (i + 0.5) / 1000));
    }
    EXPECT_EQ(*seen.begin(), c.low);
    EXPECT_EQ(*seen.rbegin(), c.high);
    // Every whole second of the range is drawn.
    EXPECT_EQ(seen.size(), c.high - c.low + 1);
    EXPECT_EQ(ReconnectBackoff::withRetryAfter(c.own, c.retryAfter, 1.0), c.high);
    EXPECT_EQ(ReconnectBackoff::withRetryAfter(c.own, c.retryAfter, -1.0), c.low);
  }
}

TEST(RetryAfter, ARefusalCountsAsAFailedAttempt) {
  ReconnectBackoff backoff;
  // First refusal: the agent's own 2-3 s, the backend's 8 s.
  EXPECT_EQ(backoff.attemptRefused(8, 0.0, 0.0), 8u);
  EXPECT_EQ(backoff.failures(), 1u);
  // The next failure without Retry-After waits as the second failure in a row: 3-6 s.
  EXPECT_EQ(backoff.attemptFailed(0.0), 3u);
  // A short Retry-After at the third failure: the agent's own 6-12 s wins.
  EXPECT_EQ(backoff.attemptRefused(1, 0.0, 0.0), 6u);
  EXPECT_EQ(backoff.failures(), 3u);
}

} // namespace
} // namespace quorvex::agent
