#include "sign_in/lookup_lane.h"

#include "core/log.h"

#include <tuple>

namespace quorvex::agent {

LookupLane::LookupLane(std::size_t threads, std::size_t maxBackground)
    : maxBackground_(maxBackground) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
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
    if (stopping_ || running_ + foreground_.size() >= threads_.size()) {
      return false;
    }
    foreground_.emplace_back(std::move(task), std::move(done));
  }
  changed_.notify_all();
  return true;
}

bool LookupLane::queue(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  changed_.wait(lock,
                [this] { return foreground_.empty() && background_.empty() && running_ == 0; });
}

void LookupLane::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock,
                  [this] { return stopping_ || !foreground_.empty() || backgroundMayStart(); });
    if (stopping_ && foreground_.empty()) {
      return;
    }
    // A look-up someone waits for goes first.
    std::string key;
    std::function<void()> task;
    std::function<void()> done;
    if (!foreground_.empty()) {
      std::tie(task, done) = std::move(foreground_.front());
      foreground_.pop_front();
    } else {
      std::tie(key, task) = std::move(background_.front());
      background_.pop_front();
      ++backgroundRunning_;
    }
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOG(error) << "look-up " << (key.empty() ? "" : "of " + key + " ") << "failed: " << e.what();
    }
    task = nullptr;
    lock.lock();
    --running_;
    if (!key.empty()) {
      --backgroundRunning_;
      keys_.erase(key);
    }
    changed_.notify_all();
    if (done) {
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
