// The offline verifiers of online sign-ins, made after the sign-in has been answered: a
// verifier is deliberately slow to compute (tens of milliseconds and megabytes), and the user
// should not wait for it. One background thread makes and stores them in sign-in order, so
// the last sign-in's password is the one kept; an offline check of a user first waits until
// that user's verifier is stored.
#pragma once

#include "sign_in/cache_barrier.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorvex::agent {

class VerifierQueue {
public:
  // Makes and stores the verifier of (user, password), unless a leave or a revocation of the user
  // came since the sign-in took its ticket; runs on the queue's thread.
  using Store = std::function<void(const std::string& user, const std::string& password,
                                   const CacheBarrier::Ticket& ticket)>;

  explicit VerifierQueue(Store store);
  // Stores what is queued, then ends the thread.
  ~VerifierQueue();
  VerifierQueue(const VerifierQueue&) = delete;
  VerifierQueue& operator=(const VerifierQueue&) = delete;

  void submit(const std::string& user, const std::string& password,
              const CacheBarrier::Ticket& ticket);
  // Returns once no verifier of the user is queued or being made.
  void waitFor(const std::string& user);
  // Returns once no verifier is queued or being made.
  void waitIdle();

private:
  struct Job {
    std::string user;
    std::string password;
    CacheBarrier::Ticket ticket;
  };

  void run();

  Store store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  // Jobs per user, queued or running.
  std::unordered_map<std::string, unsigned> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace quorvex::agent
