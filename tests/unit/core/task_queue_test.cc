// The serial task queue's stop: a Timer's sleep ends at once, the task running finishes, and the
// tasks behind it are dropped.
#include "core/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace quorvex::agent;

TEST(TaskQueueTest, StopEndsASleepAndDropsTheTasksBehindIt) {
  std::promise<void> sleeping;
  std::promise<bool> slept;
  auto sleptFully = slept.get_future();
  std::atomic<bool> ranBehind{false};
  TaskQueue tasks;
  tasks.post([&] {
    sleeping.set_value();
    slept.set_value(tasks.sleepFor(std::chrono::hours(1)));
  });
  tasks.post([&] { ranBehind = true; });
  sleeping.get_future().wait();
  tasks.stop();
  EXPECT_FALSE(sleptFully.get());
  EXPECT_FALSE(ranBehind);
  // Stopped, a sleep does not even begin.
  EXPECT_FALSE(tasks.sleepFor(std::chrono::seconds(1)));
}

} // namespace
