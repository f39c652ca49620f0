/*
 * A single worker thread takes jobs_ in FIFO order, calls store_ outside the mutex, then wipes the
 * password. pending_ counts each user's queued or running jobs; waitFor() and waitIdle() watch it
 * through changed_. The worker and the waiters share one condition variable, so every change
 * notifies all.
 */
#include "sign_in/verifier_queue.h"

#include "core/log.h"
#include "local_client/wiped_on_exit.h"

namespace quorvex::agent {

// thread_ is declared last, so the other members exist before run() starts.
VerifierQueue::VerifierQueue(Store store) : store_(std::move(store)), thread_([this] { run(); }) {}

VerifierQueue::~VerifierQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void VerifierQueue::submit(const std::string& user, const std::string& password,
                           const CacheBarrier::Ticket& ticket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({user, password, ticket});
    ++pending_[user];
  }
  changed_.notify_all();
}

void VerifierQueue::waitFor(const std::string& user) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending_.count(user) == 0; });
}

void VerifierQueue::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending_.empty(); });
}

void VerifierQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Stopping ends the loop only once jobs_ is empty, so queued jobs are still stored during
    // destruction.
    if (jobs_.empty()) {
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      store_(job.user, job.password, job.ticket);
    } catch (const std::exception& e) {
      LOG(error) << "the offline verifier of " << job.user << " was not stored: " << e.what();
    }
    wipe(job.password);
    lock.lock();
    // The count drops only after store_ returns, so waitFor() also covers the job while it runs.
    if (--pending_[job.user] == 0) {
      pending_.erase(job.user);
    }
    changed_.notify_all();
  }
}

} // namespace quorvex::agent
