// The daemon's serial task queue: one worker thread that runs the background tasks (updates,
// installs, timers, link attempts) and the handling of what the backend pushes, one after the
// other in posting order. A Timer task sleeps on it and holds back everything behind it; the
// link's reconnection pace is built on that.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"

#include <utility>

namespace quorvex::agent {

class ZEB_EXPORT TaskQueue {
public:
  // Starts the worker thread.
  TaskQueue() : context_(1, false) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  IOContext& context() { return context_; }
  template <typename Task> void post(Task&& task) {
    post_async_task(context_, std::forward<Task>(task));
  }

private:
  IOContext context_;
};

} // namespace quorvex::agent
