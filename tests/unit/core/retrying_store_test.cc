// A store that cannot be written for a while: each failure reaches its caller, the episode is
// told once, and what could not be written is written before the next write once the store can
// be written again.
#include "../memory_store.h"
#include "core/retrying_store.h"
#include "core/store_health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quorvex::agent {
namespace {

using nlohmann::json;

constexpr const char* kFull = "database statement failed: database or disk is full";

TEST(RetryingStoreTest, WhatCouldNotBeWrittenCatchesUpOnceTheStoreCanBeWritten) {
  zeb_test::MemoryStore backing;
  StoreHealth health;
  std::int64_t now = 100;
  RetryingStore store(backing, health, [&] { return now; });
  store.writeDocument("KEPT", json{{"v", 0}});
  store.writeDocument("GONE", json{{"v", 0}});

  backing.failWrites(kFull);
  EXPECT_THROW(store.writeDocument("CACHE", json{{"v", 1}}), std::runtime_error);
  now = 200;
  EXPECT_THROW(store.writeDocument("CACHE", json{{"v", 2}}), std::runtime_error);
  EXPECT_THROW(store.writeDocument("RECORDS", json{{"v", 1}}), std::runtime_error);
  EXPECT_THROW(store.removeDocument("GONE"), std::runtime_error);
  EXPECT_EQ(store.pending(), 3u);
  // One episode, from its first failure.
  ASSERT_TRUE(health.failure().has_value());
  EXPECT_EQ(health.failure()->since, 100);
  EXPECT_EQ(health.failure()->reason, kFull);
  // Read as the daemon meant them, though the store still holds the old ones.
  EXPECT_EQ(store.readDocument("CACHE"), (json{{"v", 2}}));
  EXPECT_TRUE(store.readDocument("GONE").is_null());
  EXPECT_TRUE(backing.readDocument("CACHE").is_null());
  EXPECT_EQ(backing.readDocument("GONE"), (json{{"v", 0}}));

  backing.failWrites(std::nullopt);
  store.writeDocument("OTHER", json{{"v", 1}});
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_FALSE(health.failure().has_value());
  EXPECT_EQ(backing.readDocument("CACHE"), (json{{"v", 2}}));
  EXPECT_EQ(backing.readDocument("RECORDS"), (json{{"v", 1}}));
  EXPECT_TRUE(backing.readDocument("GONE").is_null());
  EXPECT_EQ(backing.readDocument("KEPT"), (json{{"v", 0}}));
  EXPECT_EQ(backing.readDocument("OTHER"), (json{{"v", 1}}));
}

} // namespace
} // namespace quorvex::agent
