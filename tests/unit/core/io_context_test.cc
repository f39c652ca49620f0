// The I/O context and its worker threads, and the process-wide system context.
//
// Waits on futures are bounded only so that a fault fails the test instead of hanging it.
#include "core/io_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvex::agent;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;

// Posts a task that fulfils a promise, and waits for it: once it returns, every task posted
// before it on a one-thread context has run.
bool drain(IOContext& ioc) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post_async_task(ioc, [done] { done->set_value(); });
  return future.wait_for(kHangGuard) == std::future_status::ready;
}

TEST(IOContextTest, NumberOfThreadsDefaultsToTheHardware) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const int expected = hardware == 0 ? 1 : static_cast<int>(hardware);
  EXPECT_EQ(IOContext(0, true).numThreads(), expected);
  EXPECT_EQ(IOContext(3, true).numThreads(), 3);
}

TEST(IOContextTest, TwoThreadContextRunsTwoTasksAtOnce) {
  IOContext ioc(2, false);
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> sawTheOther{0};
  std::promise<void> first;
  std::promise<void> second;
  // Each task waits for the other to have started: only two workers let both through.
  auto meet = [&](std::promise<void>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, kHangGuard, [&] { return arrived == 2; })) {
      ++sawTheOther;
    }
    done.set_value();
  };
  post_async_task(ioc, [&] { meet(first); });
  post_async_task(ioc, [&] { meet(second); });
  first.get_future().wait();
  second.get_future().wait();
  EXPECT_EQ(sawTheOther.load(), 2);
}

TEST(IOContextTest, OneThreadContextRunsTasksInPostingOrder) {
  IOContext ioc(1, false);
  std::vector<std::string> order;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    post_async_task(ioc, [&order, name] { order.emplace_back(name); });
  }
  ASSERT_TRUE(drain(ioc));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST(IOContextTest, TaskPostedDuringABusyTaskRunsAfterIt) {
  IOContext ioc(1, false);
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> started;
  post_async_task(ioc, [&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mutex);
    order.emplace_back("busy task returned");
  });
  started.get_future().wait();
  post_async_task(ioc, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.emplace_back("later task");
  });
  ASSERT_TRUE(drain(ioc));
  EXPECT_EQ(order, (std::vector<std::string>{"busy task returned", "later task"}));
}

TEST(IOContextTest, TaskThatThrowsDoesNotStopTheWorker) {
  IOContext ioc(1, false);
  std::atomic<bool> ranAfter{false};
  post_async_task(ioc, [] { throw std::runtime_error("task failure"); });
  post_async_task(ioc, [] { throw 42; });
  post_async_task(ioc, [&ranAfter] { ranAfter = true; });
  ASSERT_TRUE(drain(ioc));
  EXPECT_TRUE(ranAfter);
}

TEST(IOContextTest, SystemContextRunsNothingUntilAThreadLendsItself) {
  IOContext ioc(1, true);
  std::atomic<bool> ran{false};
  post_async_task(ioc, [&ran] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);

  std::thread lender([&ioc] { ioc.workerRun(); });
  EXPECT_TRUE(drain(ioc));
  EXPECT_TRUE(ran);
  ioc.get().stop();
  lender.join();
}

TEST(IOContextTest, WorkerRunKeepsRunningWhenTheQueueIsEmpty) {
  IOContext ioc(1, true);
  std::atomic<bool> returned{false};
  std::thread lender([&] {
    ioc.workerRun();
    returned = true;
  });
  ASSERT_TRUE(drain(ioc));
  // The queue is empty now; a run that ended here would never take the next task.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(drain(ioc));

  ioc.get().stop();
  lender.join();
  EXPECT_TRUE(returned);
}

} // namespace
