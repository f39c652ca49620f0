// The daemon's serial task queue: one worker thread that runs the background tasks (updates,
// installs, timers, link attempts) and the handling of what the backend pushes, one after the
// other in posting order. A Timer task sleeps on it and holds back everything behind it; the
// link's reconnection pace is built on that.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvex::agent {

class ZEB_EXPORT TaskQueue {
public:
  // Starts the worker thread.
  TaskQueue() : context_(1, false) {}
  ~TaskQueue() { stop(); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  IOContext& context() { return context_; }
  template <typename Task> void post(Task&& task) {
    post_async_task(context_, std::forward<Task>(task));
  }

  // Holds the worker for `duration`, or until stop(); false when cut short by stop().
  bool sleepFor(std::chrono::seconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (duration.count() > 0 && !stopping_) {
      // In steps the steady clock can add without overflow: a Timer may ask for 2^32 hours.
      const auto step = std::min<std::chrono::seconds>(duration, std::chrono::hours(24));
      if (wake_.wait_for(lock, step, [this] { return stopping_; })) {
        break;
      }
      duration -= step;
    }
    return !stopping_;
  }

  // Ends the worker: a sleep ends at once, the task running finishes, and the tasks not started
  // are dropped. Not on the worker itself.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    context_.stop();
  }

private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Last: its thread ends before the members it uses go.
  IOContext context_;
};

} // namespace quorvex::agent
