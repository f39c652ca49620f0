// The threads on which the daemon asks the backend about users in the background: the refresh
// of cached records. A task is queued under a key (the user id) and dropped while a task of the
// same key is queued or running, so one user has at most one refresh in flight; at most
// `maxRunning` run at once and the rest wait in arrival order. A task that waits on a hanging
// backend holds only its own thread.
#pragma once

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
  explicit LookupLane(std::size_t maxRunning);
  // Drops what is queued and waits for the running tasks.
  ~LookupLane();
  LookupLane(const LookupLane&) = delete;
  LookupLane& operator=(const LookupLane&) = delete;

  // Queues task under key; false (and nothing queued) when a task of that key is queued or
  // running already.
  bool queue(const std::string& key, std::function<void()> task);
  // Drops the tasks not started yet (the link went down: they would only fail).
  void dropQueued();
  // Returns once nothing is queued or running.
  void waitIdle();

private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::function<void()>>> queued_;
  // Keys queued or running.
  std::unordered_set<std::string> keys_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace quorvex::agent
