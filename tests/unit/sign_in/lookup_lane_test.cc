// The look-up lane's threads: what a caller's look-up may count on finding free, and how a
// look-up that finds every thread busy waits for one until its deadline.
#include "sign_in/lookup_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// tryRun never queues a look-up behind others: with every thread taken the caller hears so at
// once.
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

// ---- waiting for a thread, with a deadline ----

// One step of a script played on a lane whose clock is the step's second (from a fixed start).
struct Step {
  enum Kind {
    Hold,    // a look-up that holds its thread until Release
    Wait,    // runOrWait of look-up `name` until `second`
    TryRun,  // tryRun of look-up `name`
    Refresh, // a refresh queued under `name`
    Release, // the held look-ups end; the lane is then let run until idle
    Expire,  // expire() at `second`
  } kind;
  std::string name = {};
  int second = 0;
};

struct WaitCase {
  const char* name;
  std::size_t threads;
  std::size_t maxBackground;
  std::vector<Step> steps;
  // What happened, in order: "B waits", "B runs" (placed on a free thread), "C refused",
  // "ran B", "done B", "expired B", "next 5" / "next none" (what expire returned).
  std::vector<std::string> events;
};

const WaitCase kWaitCases[] = {
    {"a thread frees up before the deadline: the look-up runs, then its `done`",
     1,
     0,
     {{Step::Hold}, {Step::Wait, "B", 5}, {Step::Expire, "", 4}, {Step::Release}},
     {"B waits", "next 5", "ran B", "done B"}},
    {"the deadline passes first: `expired` alone, and the freed thread finds nothing",
     1,
     0,
     {{Step::Hold},
      {Step::Wait, "B", 5},
      {Step::Expire, "", 5},
      {Step::Release},
      {Step::Expire, "", 9}},
     {"B waits", "expired B", "next none", "next none"}},
    {"waiting look-ups run in arrival order; expire drops only those whose time is up",
     1,
     0,
     {{Step::Hold},
      {Step::Wait, "B", 5},
      {Step::Wait, "C", 3},
      {Step::Wait, "D", 8},
      {Step::Expire, "", 4},
      {Step::Release}},
     {"B waits", "C waits", "D waits", "expired C", "next 5", "ran B", "done B", "ran D",
      "done D"}},
    {"a look-up with a thread free runs at once, and expire leaves it alone",
     2,
     0,
     {{Step::Hold}, {Step::Wait, "B", 5}, {Step::Expire, "", 9}, {Step::Release}},
     {"B runs", "next none", "ran B", "done B"}},
    {"no look-up overtakes a waiting one: tryRun is refused while one waits",
     1,
     0,
     {{Step::Hold}, {Step::Wait, "B", 5}, {Step::TryRun, "C"}, {Step::Release}},
     {"B waits", "C refused", "ran B", "done B"}},
    {"a waiting look-up goes before a refresh queued earlier",
     1,
     1,
     {{Step::Hold}, {Step::Refresh, "R"}, {Step::Wait, "B", 5}, {Step::Release}},
     {"B waits", "ran B", "done B", "ran R"}},
    {"refreshes keep to their share: a look-up finds the thread they leave",
     2,
     1,
     {{Step::Refresh, "R"}, {Step::Refresh, "S"}, {Step::Wait, "B", 5}, {Step::Expire, "", 9}},
     {"B runs", "next none"}},
};

TEST(LookupLaneTest, ALookUpWaitsForAThreadUntilItsDeadline) {
  for (const auto& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    const auto start = LookupLane::Clock::now();
    std::mutex mutex;
    std::condition_variable recorded;
    std::vector<std::string> events;
    // Look-ups that ran, and their `done`s: a `done` follows once the thread counts as free.
    int lookupsRan = 0;
    int dones = 0;
    const auto record = [&](const std::string& event, int* count = nullptr) {
      const std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      if (count != nullptr) {
        ++*count;
      }
      recorded.notify_all();
    };
    std::promise<void> release;
    const auto held = release.get_future().share();
    // A refresh holds its thread too, so that the order after Release is the lane's own.
    const auto gated = [&, held](const std::string& name, int* count = nullptr) {
      return [&, held, name, count] {
        held.wait();
        record("ran " + name, count);
      };
    };
    // After what its tasks use, so that its threads are gone first.
    LookupLane lane(c.threads, c.maxBackground);
    bool released = false;
    const auto releaseAndSettle = [&] {
      released = true;
      release.set_value();
      lane.waitIdle();
      std::unique_lock<std::mutex> lock(mutex);
      return recorded.wait_for(lock, 10s, [&] { return dones == lookupsRan; });
    };
    for (const auto& step : c.steps) {
      const auto at = start + std::chrono::seconds(step.second);
      switch (step.kind) {
      case Step::Hold:
        EXPECT_TRUE(lane.tryRun([held] { held.wait(); }));
        break;
      case Step::Wait: {
        const auto placed = lane.runOrWait(
            gated(step.name, &lookupsRan),
            [&, name = step.name] { record("done " + name, &dones); }, at,
            [&, name = step.name] { record("expired " + name); });
        EXPECT_NE(placed, LookupLane::Placed::Refused);
        record(step.name + (placed == LookupLane::Placed::Waiting ? " waits" : " runs"));
        break;
      }
      case Step::TryRun:
        if (!lane.tryRun(gated(step.name))) {
          record(step.name + " refused");
        }
        break;
      case Step::Refresh:
        EXPECT_TRUE(lane.queue(step.name, gated(step.name)));
        break;
      case Step::Release:
        EXPECT_TRUE(releaseAndSettle());
        break;
      case Step::Expire: {
        const auto next = lane.expire(at);
        record(next ? "next " + std::to_string(
                                    std::chrono::round<std::chrono::seconds>(*next - start).count())
                    : "next none");
        break;
      }
      }
    }
    // What follows a release the script does not make is left out.
    const auto seen = [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      return events;
    }();
    if (!released) {
      ASSERT_TRUE(releaseAndSettle());
    }
    EXPECT_EQ(seen, c.events);
  }
}

// A thread freeing up and the deadline passing at the same moment: the waiting look-up is run
// (with its `done`) or expired, never both and never neither.
TEST(LookupLaneTest, AThreadFreeingUpAndTheDeadlineRaceForAWaitingLookUp) {
  LookupLane lane(1, 0);
  int ranCount = 0;
  int expiredCount = 0;
  for (int round = 0; round < 500; ++round) {
    std::promise<void> release;
    std::promise<void> go;
    const auto started = go.get_future().share();
    std::atomic<int> ran{0};
    std::atomic<int> expired{0};
    std::promise<void> done;
    ASSERT_TRUE(lane.tryRun([held = release.get_future().share()] { held.wait(); }));
    const auto now = LookupLane::Clock::now();
    ASSERT_EQ(lane.runOrWait([&] { ++ran; }, [&] { done.set_value(); }, now, [&] { ++expired; }),
              LookupLane::Placed::Waiting);
    std::thread freeing([&] {
      started.wait();
      release.set_value();
    });
    std::thread deadline([&] {
      started.wait();
      lane.expire(now);
    });
    go.set_value();
    freeing.join();
    deadline.join();
    lane.waitIdle();
    ASSERT_EQ(ran + expired, 1) << "round " << round;
    // `done` follows a look-up that ran, once its thread counts as free.
    if (ran == 1) {
      ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready) << "round " << round;
    }
    ranCount += ran;
    expiredCount += expired;
  }
  std::cout << "run by the freed thread " << ranCount << " times, expired " << expiredCount
            << " times\n";
}

} // namespace
