// Verifiers made after the sign-in's reply: in sign-in order, and an offline check of the user
// waits until the user's verifier is stored.
#include "sign_in/verifier_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>

namespace {

using namespace quorvex::agent;
using namespace std::chrono_literals;

// The store blocks on a shared future, so both of alice's submissions stay pending until the test
// releases them; the check must then read "new", which requires the queue to store in submission
// order and waitFor to return only after the user's last verifier is stored.
TEST(VerifierQueueTest, AnOfflineCheckWaitsForTheUsersVerifier) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::map<std::string, std::string> stored;
  VerifierQueue queue(
      [&](const std::string& user, const std::string& password, const CacheBarrier::Ticket&) {
        // Holds every store until release, so the 100 ms wait below shows the check is still
        // blocked.
        released.wait();
        std::lock_guard<std::mutex> lock(mutex);
        stored[user] = password;
      });
  queue.submit("alice", "old", {});
  queue.submit("alice", "new", {});
  auto check = std::async(std::launch::async, [&] {
    queue.waitFor("alice");
    std::lock_guard<std::mutex> lock(mutex);
    return stored["alice"];
  });
  // Nobody else waits: a user without a pending verifier is checked at once.
  queue.waitFor("bob");
  // Still not ready after 100 ms, so waitFor("alice") is blocked behind the held stores.
  EXPECT_EQ(check.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(check.get(), "new") << "the last sign-in's password is the one kept";
}

TEST(VerifierQueueTest, AFailedStoreIsForgottenAndTheQueueGoesOn) {
  std::atomic<int> stores{0};
  VerifierQueue queue(
      [&](const std::string& user, const std::string&, const CacheBarrier::Ticket&) {
        ++stores;
        if (user == "broken") {
          // The throw must not stop the queue: alice's store still runs, making the count 2, and
          // waitFor("broken") still returns.
          throw std::runtime_error("store unavailable");
        }
      });
  queue.submit("broken", "x", {});
  queue.submit("alice", "y", {});
  queue.waitFor("broken");
  queue.waitFor("alice");
  EXPECT_EQ(stores, 2);
}

TEST(VerifierQueueTest, WhatIsQueuedIsStoredBeforeTheQueueEnds) {
  std::atomic<int> stores{0};
  {
    // Each store sleeps 10 ms, so work is still queued when the queue leaves scope; the count of 5
    // shows that destruction runs every queued store first.
    VerifierQueue queue([&](const std::string&, const std::string&, const CacheBarrier::Ticket&) {
      std::this_thread::sleep_for(10ms);
      ++stores;
    });
    for (int i = 0; i < 5; ++i) {
      queue.submit("user" + std::to_string(i), "pw", {});
    }
  }
  EXPECT_EQ(stores, 5);
}

} // namespace
