// Has sssd expire its copy of a user the agent forgot (a revocation, the backend's "not found", a
// changed uid), on a thread of its own: the command waits, and so may sssd, and nothing else the
// daemon does (the serial task queue with a pushed leave behind a revocation, the look-ups, the
// request workers) may wait for it. Users are expired in the order they were forgotten.
//
// sssd asks the NSS module when its copy has expired, and the module answers from its own memory
// for kModuleEntryLifetime: a copy is expired once that has passed since the user was forgotten,
// so that sssd cannot take the old answer back from the module. sssd finds a name in its cache as
// its own name parser reads it: on a machine where the domain's user names hold "@" themselves,
// "sss_cache -u" matches none of them, and every user entry is expired instead (sssd then asks
// this daemon again, which answers from memory).
#pragma once

#include "core/client_export.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex::agent {

class ZEB_EXPORT SssdExpiry {
public:
  // Runs one command, bounded, and returns its exit status (CommandRunner::run by default).
  using Run = std::function<int(const std::vector<std::string>&)>;

  // How long one sss_cache may take.
  static constexpr std::chrono::seconds kCommandBound{10};

  explicit SssdExpiry(Run run = {});
  // Ends the thread once the command running, if any, has ended; what is still queued is not
  // expired (logged).
  ~SssdExpiry();
  SssdExpiry(const SssdExpiry&) = delete;
  SssdExpiry& operator=(const SssdExpiry&) = delete;

  // Queues the user id; returns at once.
  void expire(const std::string& userId);
  // Returns once nothing is queued or running.
  void waitIdle();

private:
  using Clock = std::chrono::steady_clock;

  void run();
  void expireNow(const std::string& userId);

  Run run_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Each user id with when it may be expired.
  std::deque<std::pair<std::string, Clock::time_point>> queued_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace quorvex::agent
