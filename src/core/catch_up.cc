/*
 * Keeps the sources whose failed writes are retried by one background thread. failed() arms a due
 * time. The thread waits until it is armed, then until that time, and calls retryNow. It disarms
 * when every source reports nothing left, or otherwise doubles the delay up to the longest.
 * retryNow copies the source list under mutex_ so that sources run without that lock, and
 * tryMutex_ keeps the thread's tries and a caller's tries from overlapping.
 */
#include "core/catch_up.h"

#include "core/log.h"

#include <algorithm>

namespace quorvex::agent {

CatchUp::CatchUp(std::chrono::milliseconds firstDelay, std::chrono::milliseconds longestDelay)
    : firstDelay_(firstDelay), longestDelay_(longestDelay), delay_(firstDelay),
      thread_([this] { run(); }) {}

CatchUp::~CatchUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CatchUp::add(Source source) {
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.push_back(std::move(source));
}

void CatchUp::failed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While armed, a further failure neither restarts nor shortens the backoff under way.
    if (armed_) {
      return;
    }
    armed_ = true;
    delay_ = firstDelay_;
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  changed_.notify_all();
}

bool CatchUp::retryNow() {
  std::vector<Source> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  std::lock_guard<std::mutex> trying(tryMutex_);
  bool done = true;
  for (const auto& source : sources) {
    try {
      // Every source is tried even after one reports something left; done stays false once any
      // has.
      done = source.retry() && done;
    } catch (const std::exception& e) {
      LOG(error) << "a write kept for later could not be tried: " << e.what();
      done = false;
    }
  }
  return done;
}

std::vector<std::string> CatchUp::pending() const {
  std::vector<Source> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  std::vector<std::string> names;
  for (const auto& source : sources) {
    const auto more = source.pending();
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

void CatchUp::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || armed_; });
    if (stopping_) {
      return;
    }
    // A false result is the timeout; a true one means stopping_, which the outer wait sees on the
    // next turn before it returns.
    if (!changed_.wait_until(lock, due_, [this] { return stopping_; })) {
      // The lock is released while retrying so that add, failed and pending are not blocked; a
      // failed() call meanwhile returns at once, since armed_ is still true.
      lock.unlock();
      const bool done = retryNow();
      lock.lock();
      if (done) {
        armed_ = false;
        continue;
      }
      // With the daemon's delays, 5 s becomes 10, 20, 40, then 80, which is cut to 60 and stays
      // there.
      delay_ = std::min(delay_ * 2, longestDelay_);
      due_ = std::chrono::steady_clock::now() + delay_;
      LOG(info) << "what could not be written is tried again in "
                << std::chrono::duration_cast<std::chrono::seconds>(delay_).count() << " s";
    }
  }
}

} // namespace quorvex::agent
