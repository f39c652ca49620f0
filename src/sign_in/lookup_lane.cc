/*
 * Runs look-ups that a caller waits for, and keyed background refreshes, on a fixed set of threads
 * that share one mutex, one condition variable and two queues. tryRun and runOrWait append to
 * foreground_, and queue appends to background_ while holding its key in keys_. Each of these
 * calls notifies changed_. run() on every thread takes the front look-up first, and takes a
 * refresh only while fewer than maxBackground_ refreshes run. The counters are adjusted under the
 * lock around each unlocked task, so waitIdle and idle threads re-check after each change.
 */
#include "sign_in/lookup_lane.h"

#include "core/log.h"

#include <algorithm>

namespace quorvex::agent {

LookupLane::LookupLane(std::size_t threads, std::size_t maxBackground)
    : maxBackground_(maxBackground) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // The threads start here and block in run() until work is signalled; every member run() uses
    // is declared before threads_, so each one exists before any thread starts.
    threads_.emplace_back([this] { run(); });
  }
}

LookupLane::~LookupLane() {
  stop();
}

void LookupLane::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Only refreshes are dropped: look-ups left in foreground_ keep the threads in run() until
    // those look-ups are taken.
    background_.clear();
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

bool LookupLane::tryRun(std::function<void()> task, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued look-ups count as claimed threads: with 4 threads, 3 running and 1 queued, 3 + 1 >= 4
    // refuses the call.
    if (stopping_ || everyThreadTaken()) {
      return false;
    }
    // No deadline, so expire() never drops this look-up.
    foreground_.push_back({std::move(task), std::move(done), std::nullopt, nullptr});
  }
  changed_.notify_all();
  return true;
}

LookupLane::Placed LookupLane::runOrWait(std::function<void()> task, std::function<void()> done,
                                         Clock::time_point until, std::function<void()> expired) {
  Placed placed = Placed::Running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return Placed::Refused;
    }
    // A look-up queued while a thread is free gets no deadline; only one that must wait keeps
    // `until` and `expired`.
    if (everyThreadTaken()) {
      placed = Placed::Waiting;
      foreground_.push_back({std::move(task), std::move(done), until, std::move(expired)});
    } else {
      foreground_.push_back({std::move(task), std::move(done), std::nullopt, nullptr});
    }
  }
  changed_.notify_all();
  return placed;
}

std::optional<LookupLane::Clock::time_point> LookupLane::expire(Clock::time_point now) {
  std::vector<std::function<void()>> expired;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same predicate picks the callbacks and erases the entries, so exactly the look-ups whose
    // `expired` was moved out are removed.
    const auto due = [now](const Lookup& lookup) { return lookup.until && *lookup.until <= now; };
    for (auto& lookup : foreground_) {
      if (due(lookup)) {
        expired.push_back(std::move(lookup.expired));
      } else if (lookup.until && (!next || *lookup.until < *next)) {
        next = lookup.until;
      }
    }
    foreground_.erase(std::remove_if(foreground_.begin(), foreground_.end(), due),
                      foreground_.end());
  }
  // Outside the lock: what an expired look-up sets off may start another.
  for (auto& callback : expired) {
    if (callback) {
      callback();
    }
  }
  return next;
}

bool LookupLane::queue(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // insert() reports false for a key already present; the key stays in keys_ until its task
    // finishes in run().
    if (stopping_ || !keys_.insert(key).second) {
      return false;
    }
    background_.emplace_back(key, std::move(task));
  }
  changed_.notify_all();
  return true;
}

void LookupLane::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Woken by the notify in run() after each task, and by each enqueue.
  changed_.wait(lock,
                [this] { return foreground_.empty() && background_.empty() && running_ == 0; });
}

void LookupLane::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // A refresh wakes a thread only while under the background cap, so excess refreshes stay
    // queued.
    changed_.wait(lock,
                  [this] { return stopping_ || !foreground_.empty() || backgroundMayStart(); });
    // While stopping, threads keep draining look-ups and return only once none is left.
    if (stopping_ && foreground_.empty()) {
      return;
    }
    // A look-up someone waits for goes first; taken here, a waiting one can no longer expire.
    std::string key;
    std::function<void()> task;
    std::function<void()> done;
    if (!foreground_.empty()) {
      task = std::move(foreground_.front().task);
      done = std::move(foreground_.front().done);
      foreground_.pop_front();
    } else {
      // This branch is reached only when backgroundMayStart() held, because stopping with an empty
      // foreground_ returned above.
      task = std::move(background_.front().second);
      key = std::move(background_.front().first);
      background_.pop_front();
      ++backgroundRunning_;
    }
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // Only std::exception is caught here, so the thread stays alive for the next task.
      LOG(error) << "look-up " << (key.empty() ? "" : "of " + key + " ") << "failed: " << e.what();
    }
    // The task's captures are destroyed before the mutex is taken again.
    task = nullptr;
    lock.lock();
    // The thread counts as free before done runs, so a look-up started by done is not refused for
    // lack of this thread.
    --running_;
    if (!key.empty()) {
      --backgroundRunning_;
      // Erasing the key lets a refresh of the same key be queued again.
      keys_.erase(key);
    }
    // Wakes waitIdle and any thread held back by the background cap.
    changed_.notify_all();
    if (done) {
      // done runs unlocked, so it may call back into the lane without deadlocking.
      lock.unlock();
      try {
        done();
      } catch (const std::exception& e) {
        LOG(error) << "look-up's reply not handed back: " << e.what();
      }
      done = nullptr;
      lock.lock();
    }
  }
}

} // namespace quorvex::agent
