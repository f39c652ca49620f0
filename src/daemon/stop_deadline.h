// The bound on the daemon's stop. From start() on, a thread of its own waits for the stop to be
// over; when it is not within the bound, that thread logs at error the steps still at work
// ("zeb-agent stopping: gave up waiting for: the request workers, the verifier queue"), writes
// out the log and ends the process with status 1, whatever the other threads are doing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex::agent {

class StopDeadline {
public:
  explicit StopDeadline(std::chrono::steady_clock::duration bound) : bound_(bound) {}
  // As finish().
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // The bound starts now. Once only.
  void start();
  // A step of the stop is at work, until end(step).
  void begin(const std::string& step);
  void end(const std::string& step);
  // The stop is over: the waiting thread ends without a word.
  void finish();

private:
  void watch();
  // The steps begun and not ended, in the order they began, joined by ", ".
  std::string atWork() const;

  const std::chrono::steady_clock::duration bound_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  // Each step with whether it has ended.
  std::vector<std::pair<std::string, bool>> steps_;
  bool over_ = false;
  std::thread thread_;
};

} // namespace quorvex::agent
