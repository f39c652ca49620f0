/*
 * Runs keyed tasks on a fixed set of worker threads that share one mutex and condition variable.
 * queue records the key and appends the task. Each worker in run takes the front task, runs it
 * with the lock released, then frees the key and wakes waiters; waitIdle and later queue calls for
 * that key depend on that wake-up.
 */
#include "lookup_lane.h"

#include "log.h"

namespace quorvex::agent {

LookupLane::LookupLane(std::size_t maxRunning) {
  threads_.reserve(maxRunning);
  for (std::size_t i = 0; i < maxRunning; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

LookupLane::~LookupLane() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Clearing the queue under the lock means no worker starts another task, but a task already
    // running still finishes before its thread's join returns.
    queued_.clear();
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    thread.join();
  }
}

bool LookupLane::queue(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !keys_.insert(key).second) {
      return false;
    }
    queued_.emplace_back(key, std::move(task));
  }
  changed_.notify_all();
  return true;
}

void LookupLane::dropQueued() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, task] : queued_) {
      keys_.erase(key);
    }
    queued_.clear();
  }
  changed_.notify_all();
}

void LookupLane::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && running_ == 0; });
}

void LookupLane::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) {
      return;
    }
    // The key stays in keys_ while the task runs, so queue refuses that key until the erase below.
    auto [key, task] = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOG(error) << "background look-up of " << key << " failed: " << e.what();
    }
    lock.lock();
    --running_;
    keys_.erase(key);
    changed_.notify_all();
  }
}

} // namespace quorvex::agent
