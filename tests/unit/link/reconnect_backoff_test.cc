// The wait before the next attempt to reach the backend: its ranges, and the count of failed
// attempts across links that come up and go down.
#include "link/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

// Just below 1: the top of every range.
constexpr double kTop = 0.999999;

TEST(ReconnectBackoff, EveryWaitOfTheRangeAndNothingElse) {
  struct Case {
    unsigned failures;
    unsigned low;
    unsigned high;
  };
  const std::vector<Case> cases = {
      {0, 0, 3},   // a lost link
      {1, 2, 3},   // b = 3
      {2, 3, 6},   // b = 6
      {3, 6, 12},  // b = 12
      {4, 12, 24}, // b = 24
      {5, 15, 30}, // 48, capped at 30
      {6, 15, 30}, {40, 15, 30}, {4000000000u, 15, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures));
    const unsigned span = c.high - c.low + 1;
    std::set<unsigned> seen;
    for (unsigned i = 0; i < 10 * span; ++i) {
      seen.insert(ReconnectBackoff::waitSeconds(c.failures, (i + 0.5) / (10 * span)));
    }
    EXPECT_EQ(seen.size(), span);
    EXPECT_EQ(*seen.begin(), c.low);
    EXPECT_EQ(*seen.rbegin(), c.high);
    EXPECT_EQ(ReconnectBackoff::waitSeconds(c.failures, 0.0), c.low);
    EXPECT_EQ(ReconnectBackoff::waitSeconds(c.failures, kTop), c.high);
    // A generator that rounds up to 1, or a broken draw, stays inside the range.
    EXPECT_EQ(ReconnectBackoff::waitSeconds(c.failures, 1.0), c.high);
    EXPECT_EQ(ReconnectBackoff::waitSeconds(c.failures, -0.5), c.low);
  }
}

TEST(ReconnectBackoff, EqualDrawsGiveEqualShares) {
  // Each whole second of a range is as likely as the others: 16 values for 15–30 s.
  std::vector<unsigned> counts(31, 0);
  const unsigned draws = 16 * 1000;
  for (unsigned i = 0; i < draws; ++i) {
    ++counts[ReconnectBackoff::waitSeconds(5, (i + 0.5) / draws)];
  }
  for (unsigned seconds = 15; seconds <= 30; ++seconds) {
    EXPECT_EQ(counts[seconds], 1000u) << seconds;
  }
}

enum class Event { Up, Lost, Failed };

struct Step {
  Event event;
  int second;        // when it happens (Up and Lost)
  double draw;       // Lost and Failed
  unsigned wait;     // expected (Lost and Failed)
  unsigned failures; // expected count after the step
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReconnectBackoff, FailuresCountUntilALinkHasStayedUpSixtySeconds) {
  const std::vector<Scenario> scenarios = {
      {"failures in a row climb to the cap and stay there",
       {{Event::Failed, 0, 0.0, 2, 1},
        {Event::Failed, 0, kTop, 6, 2},
        {Event::Failed, 0, 0.0, 6, 3},
        {Event::Failed, 0, kTop, 24, 4},
        {Event::Failed, 0, 0.0, 15, 5},
        {Event::Failed, 0, kTop, 30, 6},
        {Event::Failed, 0, 0.0, 15, 7}}},
      {"a lost link waits 0 to 3 s whatever came before",
       {{Event::Failed, 0, 0.0, 2, 1},
        {Event::Failed, 0, 0.0, 3, 2},
        {Event::Failed, 0, 0.0, 6, 3},
        {Event::Up, 10, 0, 0, 3},
        {Event::Lost, 20, kTop, 3, 3},
        {Event::Up, 25, 0, 0, 3},
        {Event::Lost, 26, 0.0, 0, 3}}},
      {"a link up for 60 s starts the count again",
       {{Event::Failed, 0, 0.0, 2, 1},
        {Event::Failed, 0, 0.0, 3, 2},
        {Event::Up, 10, 0, 0, 2},
        {Event::Lost, 70, kTop, 3, 0},
        {Event::Failed, 72, kTop, 3, 1},
        {Event::Failed, 75, kTop, 6, 2}}},
      {"a link lost after 59 s keeps the count",
       {{Event::Failed, 0, 0.0, 2, 1},
        {Event::Failed, 0, 0.0, 3, 2},
        {Event::Up, 10, 0, 0, 2},
        {Event::Lost, 69, 0.0, 0, 2},
        {Event::Failed, 69, 0.0, 6, 3},
        {Event::Failed, 75, 0.0, 12, 4}}},
      {"short links do not add up to 60 s",
       {{Event::Failed, 0, 0.0, 2, 1},
        {Event::Up, 2, 0, 0, 1},
        {Event::Lost, 42, 0.0, 0, 1},
        {Event::Up, 42, 0, 0, 1},
        {Event::Lost, 82, 0.0, 0, 1},
        {Event::Failed, 82, 0.0, 3, 2}}},
      {"the first attempt failing is the first failure",
       {{Event::Failed, 0, kTop, 3, 1}, {Event::Up, 3, 0, 0, 1}, {Event::Lost, 63, 0.0, 0, 0}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ReconnectBackoff backoff;
    const auto start = ReconnectBackoff::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = scenario.steps[i];
      const auto at = start + std::chrono::seconds(step.second);
      switch (step.event) {
      case Event::Up:
        backoff.linkUp(at);
        break;
      case Event::Lost:
        EXPECT_EQ(backoff.linkLost(at, step.draw), step.wait);
        break;
      case Event::Failed:
        EXPECT_EQ(backoff.attemptFailed(step.draw), step.wait);
        break;
      }
      EXPECT_EQ(backoff.failures(), step.failures);
    }
  }
}

} // namespace
} // namespace quorvex::agent
