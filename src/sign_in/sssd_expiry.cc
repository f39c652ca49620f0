/*
 * Runs sss_cache for each forgotten user on one worker thread. expire() appends the id with its
 * due time and wakes the thread. run() waits for the front entry's time, then drops the lock while
 * the command runs and sets running_ so that waitIdle() counts the command in flight. The
 * destructor sets stopping_ and joins, dropping whatever is still queued.
 */
#include "sign_in/sssd_expiry.h"

#include "core/command_runner.h"
#include "core/log.h"
#include "local_client/protocol.h"

namespace quorvex::agent {

namespace {

// The default Run. Each command is capped at kCommandBound with its output discarded, and only a
// timeout is logged here. The log reads argv[1], so every argv passed needs at least two elements,
// as both of expireNow's have.
int runBounded(const std::vector<std::string>& argv) {
  CommandOptions options;
  options.timeout = SssdExpiry::kCommandBound;
  options.discardOutput = true;
  const int status = CommandRunner::run(argv, options);
  if (status == CommandRunner::kTimedOut) {
    LOG(warning) << argv[0] << " " << argv[1] << " did not finish within "
                 << SssdExpiry::kCommandBound.count() << " s";
  }
  return status;
}

} // namespace

// thread_ is declared last, so run_, the mutex and the queue are all built before the thread
// starts using them.
SssdExpiry::SssdExpiry(Run run)
    : run_(run ? std::move(run) : Run(&runBounded)), thread_([this] { this->run(); }) {}

SssdExpiry::~SssdExpiry() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SssdExpiry::expire(const std::string& userId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every entry gets the same offset from a monotonic clock, so the deque stays sorted by due
    // time and the front is always the earliest.
    queued_.emplace_back(userId,
                         Clock::now() + kModuleEntryLifetime + std::chrono::milliseconds(100));
  }
  changed_.notify_all();
}

void SssdExpiry::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && !running_; });
}

void SssdExpiry::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) {
      // A stop must not wait on commands: the users are forgotten here already, and sssd's copies
      // expire at the end of their own cache life.
      if (!queued_.empty()) {
        LOG(warning) << "sssd's copy of " << queued_.size()
                     << " forgotten users not expired: the daemon stops";
      }
      return;
    }
    const auto due = queued_.front().second;
    // Returns true only when a stop arrives before the due time; continue then reaches the
    // stopping_ check above and ends the thread.
    if (changed_.wait_until(lock, due, [this] { return stopping_; })) {
      continue;
    }
    const auto userId = std::move(queued_.front().first);
    queued_.pop_front();
    running_ = true;
    // Unlocked so that expire() and waitIdle() are not held up for up to kCommandBound per
    // command.
    lock.unlock();
    try {
      expireNow(userId);
    } catch (const std::exception& e) {
      LOG(error) << "sssd's copy of " << userId << " not expired: " << e.what();
    }
    lock.lock();
    running_ = false;
    // Wakes waitIdle(), whose condition may now hold.
    changed_.notify_all();
  }
}

void SssdExpiry::expireNow(const std::string& userId) {
  if (run_({"sss_cache", "-u", userId}) == 0) {
    LOG(info) << "sss_cache -u " << userId << ": sssd's copy expired";
    return;
  }
  const int status = run_({"sss_cache", "-U"});
  if (status == 0) {
    LOG(info) << "sss_cache -u " << userId
              << " matched nothing in sssd's cache: every user entry expired (sss_cache -U)";
  } else {
    LOG(warning) << "sssd's copy of " << userId << " not expired: sss_cache -U failed with status "
                 << status;
  }
}

} // namespace quorvex::agent
