// The threads on which the daemon asks the backend about users, apart from every other request:
// a look-up waits only on its own exchange, never for a worker held by a sign-in, a join or a
// command.
//
// Look-ups a caller waits for run at once on a free thread. When every thread is busy, a look-up
// is either refused (tryRun: the caller then answers without the backend) or waits for a thread
// until a deadline (runOrWait), in arrival order and before any refresh; whoever calls expire()
// once the deadline has passed drops it instead, and exactly one of the two happens. Refreshes of
// cached records run in the background: each is queued under a key (the user id) and dropped
// while one of the same key is queued or running, so one user has at most one in flight; at most
// `maxBackground` run at once and the rest wait in arrival order, which leaves the other threads
// to the look-ups callers wait for.
#pragma once

#include "core/client_export.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvex::agent {

class LookupLane {
public:
  using Clock = std::chrono::steady_clock;

  // Where runOrWait put a look-up.
  enum class Placed {
    Running, // on a thread, or about to be taken by a free one
    Waiting, // every thread is busy: it waits for one until its deadline
    Refused, // the lane is stopping: nothing is run
  };

  LookupLane(std::size_t threads, std::size_t maxBackground);
  // As stop().
  ~LookupLane();
  LookupLane(const LookupLane&) = delete;
  LookupLane& operator=(const LookupLane&) = delete;

  // Runs task on a free thread, then `done` on that thread once it counts as free again, so that
  // what `done` lets follow (a caller's next look-up, once its reply is back) finds it free;
  // false (and nothing run) when every thread is taken or look-ups wait for one.
  bool tryRun(std::function<void()> task, std::function<void()> done = nullptr);
  // As tryRun, except that when every thread is taken the look-up waits for one, after the
  // look-ups that wait already and before any refresh, until `until`: an expire() at or after
  // then drops it and calls `expired` in place of task and done.
  Placed runOrWait(std::function<void()> task, std::function<void()> done, Clock::time_point until,
                   std::function<void()> expired);
  // Drops the waiting look-ups whose deadline is at or before `now` and calls their `expired`, in
  // arrival order, on the calling thread; returns the earliest deadline of those that still wait
  // (nullopt: none waits). A look-up a thread has taken is no longer waiting.
  std::optional<Clock::time_point> expire(Clock::time_point now);
  // Queues task under key; false (and nothing queued) when a task of that key is queued or
  // running already.
  bool queue(const std::string& key, std::function<void()> task);
  // Returns once nothing is queued or running.
  void waitIdle();
  // Takes no more tasks, drops the queued refreshes and waits for the threads to end: a look-up
  // a caller waits for, running or waiting for a thread, is finished first (its reply is on its
  // way), a refresh running is finished whole.
  ZEB_EXPORT void stop();

private:
  // A look-up a caller waits for.
  struct Lookup {
    std::function<void()> task;
    // What follows it once its thread is free.
    std::function<void()> done;
    // Set while it may wait for a thread: until when, and what happens then.
    std::optional<Clock::time_point> until;
    std::function<void()> expired;
  };

  void run();
  // Called with mutex_ held.
  bool everyThreadTaken() const { return running_ + foreground_.size() >= threads_.size(); }
  bool backgroundMayStart() const {
    return !background_.empty() && backgroundRunning_ < maxBackground_;
  }

  const std::size_t maxBackground_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // In arrival order; those beyond the free threads wait for one.
  std::deque<Lookup> foreground_;
  std::deque<std::pair<std::string, std::function<void()>>> background_;
  // Keys queued or running.
  std::unordered_set<std::string> keys_;
  std::size_t running_ = 0;
  std::size_t backgroundRunning_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace quorvex::agent
