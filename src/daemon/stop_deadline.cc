#include "daemon/stop_deadline.h"

#include "core/log.h"

#include <cstdlib>

namespace quorvex::agent {

StopDeadline::~StopDeadline() {
  finish();
}

void StopDeadline::start() {
  thread_ = std::thread([this] { watch(); });
}

void StopDeadline::begin(const std::string& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  steps_.emplace_back(step, false);
}

void StopDeadline::end(const std::string& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, ended] : steps_) {
    if (name == step) {
      ended = true;
    }
  }
}

void StopDeadline::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
  }
  finished_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string StopDeadline::atWork() const {
  std::string names;
  for (const auto& [name, ended] : steps_) {
    if (!ended) {
      names += (names.empty() ? "" : ", ") + name;
    }
  }
  // Every named step has ended: what is left is the parts' teardown.
  return names.empty() ? "the daemon's parts" : names;
}

// The other threads may be stuck anywhere, holding anything but the log: the process ends
// without running a destructor.
void StopDeadline::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_.wait_for(lock, bound_, [this] { return over_; })) {
    return;
  }
  LOG(error) << "zeb-agent stopping: gave up waiting for: " << atWork();
  writeLogOut();
  std::_Exit(1);
}

} // namespace quorvex::agent
