// The threads on which the daemon asks the backend about users, apart from every other request:
// a look-up waits only on its own exchange, never for a worker held by a sign-in, a join or a
// command.
//
// Look-ups a caller waits for run at once on a free thread, or are refused when every thread is
// busy (the caller then answers without the backend), so that no look-up waits for another's
// hanging exchange. Refreshes of cached records run in the background: each is queued under a
// key (the user id) and dropped while one of the same key is queued or running, so one user has
// at most one in flight; at most `maxBackground` run at once and the rest wait in arrival order,
// which leaves the other threads to the look-ups callers wait for.
#pragma once

#include "core/client_export.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvex::agent {

class LookupLane {
public:
  LookupLane(std::size_t threads, std::size_t maxBackground);
  // As stop().
  ~LookupLane();
  LookupLane(const LookupLane&) = delete;
  LookupLane& operator=(const LookupLane&) = delete;

  // Runs task on a free thread, then `done` on that thread once it counts as free again, so that
  // what `done` lets follow (a caller's next look-up, once its reply is back) finds it free;
  // false (and nothing run) when every thread is taken.
  bool tryRun(std::function<void()> task, std::function<void()> done = nullptr);
  // Queues task under key; false (and nothing queued) when a task of that key is queued or
  // running already.
  bool queue(const std::string& key, std::function<void()> task);
  // Returns once nothing is queued or running.
  void waitIdle();
  // Takes no more tasks, drops the queued refreshes and waits for the threads to end: a look-up
  // a caller waits for, running or queued, is finished first (its reply is on its way), a
  // refresh running is finished whole.
  ZEB_EXPORT void stop();

private:
  void run();
  // Called with mutex_ held.
  bool backgroundMayStart() const {
    return !background_.empty() && backgroundRunning_ < maxBackground_;
  }

  const std::size_t maxBackground_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Each with what follows it once its thread is free.
  std::deque<std::pair<std::function<void()>, std::function<void()>>> foreground_;
  std::deque<std::pair<std::string, std::function<void()>>> background_;
  // Keys queued or running.
  std::unordered_set<std::string> keys_;
  std::size_t running_ = 0;
  std::size_t backgroundRunning_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace quorvex::agent
