// An Asio io_context together with the threads that run it, the process-wide instance, and
// posting work to a context.
#pragma once

#include "core/client_export.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex::agent {

using BoostIOContext = boost::asio::io_context;

class ZEB_EXPORT IOContext {
public:
  // numThreads 0 means one thread per hardware thread. A "system" context starts no threads:
  // its owner lends one by calling workerRun().
  IOContext(int numThreads, bool system);
  virtual ~IOContext();
  IOContext(const IOContext&) = delete;
  IOContext& operator=(const IOContext&) = delete;

  BoostIOContext& get() { return instance_; }
  int numThreads() const { return numThreads_; }

  // Runs the context on the calling thread until it is stopped. A failure that escapes a
  // task or completion handler is logged and the run goes on, so no worker ever dies of it.
  ZEB_EXPORT void workerRun();
  // Stops the context and waits for its own threads: the handlers running finish, those not
  // started are left undone (and destroyed with the context). Not on one of its threads.
  ZEB_EXPORT void stop();
  // Has the context stop once the handlers queued so far have run. Any thread.
  ZEB_EXPORT void stopAfterQueued();

private:
  // The system context's thread (the request server's) holds its log lines: they are written
  // out before each reply (which writes out everything logged before it), or kLineDelay after
  // the thread found lines waiting once it had run every handler that was ready. The lines of a
  // connection's accept, its request and its end, and of several connections at once, go out
  // in one write rather than one write each, and no line waits longer than that.
  void runHoldingLines();
  static constexpr std::chrono::milliseconds kLineDelay{20};

  int numThreads_;
  bool system_;
  std::vector<std::thread> workers_;
  BoostIOContext instance_;
  boost::asio::steady_timer lineFlush_;
  bool lineFlushSet_ = false;
};

template <typename Task> void post_async_task(IOContext& ioc, Task&& task) {
  boost::asio::post(ioc.get(), std::forward<Task>(task));
}

} // namespace quorvex::agent
