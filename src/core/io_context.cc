/*
 * Owns an io_context and either starts its worker threads in the constructor or, for a system
 * context, waits for its owner to lend a thread through workerRun. workerRun keeps the context
 * alive with a work guard and restarts the run after any escaping exception, while stop stops the
 * context and joins the threads. A system context's thread runs handlers while holding log lines,
 * and arms a timer so that they are written out.
 */
#include "core/io_context.h"

#include "core/log.h"

#include <boost/asio/executor_work_guard.hpp>

namespace quorvex::agent {

IOContext::IOContext(int numThreads, bool system)
    : numThreads_(numThreads == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                  : numThreads),
      system_(system), lineFlush_(instance_) {
  // hardware_concurrency may report 0, and a caller may pass a negative count, so at least one
  // thread is kept.
  if (numThreads_ <= 0) {
    numThreads_ = 1;
  }
  if (system) {
    return;
  }
  workers_.reserve(static_cast<std::size_t>(numThreads_));
  for (int i = 0; i < numThreads_; ++i) {
    workers_.emplace_back([this] { workerRun(); });
  }
}

IOContext::~IOContext() {
  stop();
}

void IOContext::stop() {
  instance_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
}

void IOContext::stopAfterQueued() {
  boost::asio::post(instance_, [this] { instance_.stop(); });
}

void IOContext::workerRun() {
  LOG(trace) << "IOContext::"
             << "workerRun"
             << " called";
  auto guard = boost::asio::make_work_guard(instance_.get_executor());
  for (;;) {
    try {
      if (system_) {
        runHoldingLines();
      } else {
        instance_.run();
      }
      break;
    } catch (const std::exception& e) {
      LOG(error) << "task failed: " << e.what();
    } catch (...) {
      LOG(error) << "task failed with an unknown exception";
    }
  }
  LOG(trace) << "IOContext::"
             << "workerRun"
             << " returned";
}

void IOContext::runHoldingLines() {
  const LogBatch batch;
  for (;;) {
    if (instance_.run_one() == 0) {
      return;
    }
    instance_.poll();
    if (!lineFlushSet_ && logLinesWaiting()) {
      lineFlushSet_ = true;
      lineFlush_.expires_after(kLineDelay);
      lineFlush_.async_wait([this](const boost::system::error_code&) {
        lineFlushSet_ = false;
        writeLogOut();
      });
    }
  }
}

} // namespace quorvex::agent
