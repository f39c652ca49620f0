// The look-up lane's threads: what a caller's look-up may count on finding free.
#include "sign_in/lookup_lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using quorvex::agent::LookupLane;
using namespace std::chrono_literals;

// A caller that sends its next look-up as soon as the reply of the last one is back (what `done`
// lets happen) finds a thread free, even when its own look-up held the only one.
TEST(LookupLaneTest, WhatFollowsALookUpFindsItsThreadFree) {
  LookupLane lane(1, 0);
  std::promise<bool> nextStarted;
  std::promise<void> nextRan;
  ASSERT_TRUE(lane.tryRun(
      [] {}, [&] { nextStarted.set_value(lane.tryRun([&] { nextRan.set_value(); })); }));
  auto started = nextStarted.get_future();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_EQ(nextRan.get_future().wait_for(10s), std::future_status::ready);
}

// Look-ups are never queued behind others: with every thread taken the caller hears so at once.
TEST(LookupLaneTest, ALookUpIsRefusedWhileEveryThreadIsTaken) {
  LookupLane lane(2, 0);
  std::promise<void> release;
  const auto held = release.get_future().share();
  EXPECT_TRUE(lane.tryRun([held] { held.wait(); }));
  EXPECT_TRUE(lane.tryRun([held] { held.wait(); }));
  EXPECT_FALSE(lane.tryRun([] {}));
  release.set_value();
  lane.waitIdle();
  EXPECT_TRUE(lane.tryRun([] {}));
}

} // namespace
