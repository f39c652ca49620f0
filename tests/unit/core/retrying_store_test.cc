// A store that cannot be written for a while: each failure reaches its caller, the episode is
// told once, what could not be written goes out with the next change or by itself on the
// catch-up's timer once the store can be written again, and the changes of one transaction are
// never split.
#include "../memory_store.h"
#include "core/catch_up.h"
#include "core/retrying_store.h"
#include "core/store_health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvex::agent {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

constexpr const char* kFull = "database statement failed: database or disk is full";

TEST(RetryingStoreTest, WhatCouldNotBeWrittenCatchesUpOnceTheStoreCanBeWritten) {
  zeb_test::MemoryStore backing;
  StoreHealth health;
  std::int64_t now = 100;
  unsigned failures = 0;
  RetryingStore store(
      backing, health, [&] { return now; }, [&] { ++failures; });
  store.writeDocument("KEPT", json{{"v", 0}});
  store.writeDocument("GONE", json{{"v", 0}});

  backing.failWrites(kFull);
  EXPECT_THROW(store.writeDocument("CACHE", json{{"v", 1}}), std::runtime_error);
  now = 200;
  EXPECT_THROW(store.writeDocument("CACHE", json{{"v", 2}}), std::runtime_error);
  EXPECT_THROW(store.apply({{"RECORDS", json{{"v", 1}}}, {"GONE", std::nullopt}}),
               std::runtime_error);
  EXPECT_EQ(store.pending(), (Names{"CACHE", "GONE", "RECORDS"}));
  EXPECT_EQ(failures, 3u);
  EXPECT_FALSE(store.writeKept());
  // One episode, from its first failure.
  ASSERT_TRUE(health.failure().has_value());
  EXPECT_EQ(health.failure()->since, 100);
  EXPECT_EQ(health.failure()->reason, kFull);
  // Read as the daemon meant them, though the store still holds the old ones.
  EXPECT_EQ(store.readDocument("CACHE"), (json{{"v", 2}}));
  EXPECT_TRUE(store.readDocument("GONE").is_null());
  EXPECT_TRUE(backing.readDocument("CACHE").is_null());
  EXPECT_EQ(backing.readDocument("GONE"), (json{{"v", 0}}));

  // Writable again: the next change takes everything kept with it, in one transaction.
  backing.failWrites(std::nullopt);
  const auto transactions = backing.writes();
  store.writeDocument("OTHER", json{{"v", 1}});
  EXPECT_EQ(backing.writes(), transactions + 1);
  EXPECT_TRUE(store.pending().empty());
  EXPECT_FALSE(health.failure().has_value());
  EXPECT_EQ(backing.readDocument("CACHE"), (json{{"v", 2}}));
  EXPECT_EQ(backing.readDocument("RECORDS"), (json{{"v", 1}}));
  EXPECT_TRUE(backing.readDocument("GONE").is_null());
  EXPECT_EQ(backing.readDocument("KEPT"), (json{{"v", 0}}));
  EXPECT_EQ(backing.readDocument("OTHER"), (json{{"v", 1}}));
}

// With no other write coming, the catch-up writes what was kept: again and again, each time
// later, until it lands; then it rests until the next failure.
TEST(CatchUpTest, WritesWhatWasKeptByItselfUntilItLands) {
  zeb_test::MemoryStore backing;
  StoreHealth health;
  CatchUp catchUp(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  RetryingStore store(
      backing, health, [] { return 1; }, [&] { catchUp.failed(); });
  std::atomic<unsigned> tries{0};
  std::atomic<unsigned> failingTries{3};
  catchUp.add({[&] {
                 ++tries;
                 if (failingTries > 0 && --failingTries > 0) {
                   return false;
                 }
                 backing.failWrites(std::nullopt);
                 return store.writeKept();
               },
               [&] { return store.pending(); }});

  backing.failWrites(kFull);
  EXPECT_THROW(store.writeDocument("CACHE", json{{"v", 1}}), std::runtime_error);
  EXPECT_EQ(catchUp.pending(), Names{"CACHE"});
  for (int i = 0; i < 500 && !catchUp.pending().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(catchUp.pending().empty());
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(backing.readDocument("CACHE"), (json{{"v", 1}}));
  // Nothing left: no more tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tries, 3u);
}

} // namespace
} // namespace quorvex::agent
