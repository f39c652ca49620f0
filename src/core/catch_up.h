// Writes that failed (the store's documents, the configuration file: a full disk, a read-only
// file system) are made again by themselves, whether or not another write comes: the first try
// 5 s after a failure, then after 10, 20 and 40 s, then every 60 s until nothing is left to
// write. Its thread sleeps without a deadline while nothing waits, so an idle daemon does not
// wake up for it.
#pragma once

#include "core/client_export.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::agent {

class ZEB_EXPORT CatchUp {
public:
  // Something whose failed writes are kept: retry() writes them again and tells whether nothing
  // is left; pending() names what is left ("CACHE", "configuration").
  struct Source {
    std::function<bool()> retry;
    std::function<std::vector<std::string>()> pending;
  };

  static constexpr std::chrono::milliseconds kFirstDelay{5000};
  static constexpr std::chrono::milliseconds kLongestDelay{60000};

  // The delays are the daemon's unless a test sets its own.
  explicit CatchUp(std::chrono::milliseconds firstDelay = kFirstDelay,
                   std::chrono::milliseconds longestDelay = kLongestDelay);
  // Stops the thread; what is still pending is not tried again (see retryNow).
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // Sources are added while the daemon is made, before any write can fail.
  void add(Source source);
  // A write failed: the next try is due kFirstDelay from now, unless tries are under way.
  void failed();
  // Tries every source once, now; true when nothing is left to write.
  bool retryNow();
  // What is still to be written, of every source.
  std::vector<std::string> pending() const;

private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Source> sources_;
  const std::chrono::milliseconds firstDelay_;
  const std::chrono::milliseconds longestDelay_;
  bool armed_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point due_;
  // Serialises the tries of the thread and of retryNow.
  std::mutex tryMutex_;
  std::thread thread_;
};

} // namespace quorvex::agent
