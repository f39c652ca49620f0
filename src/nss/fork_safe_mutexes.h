// Keeps the NSS module's mutexes out of a fork.
#pragma once

#include <mutex>

namespace quorvex::agent {

// Keeps registered mutexes out of a fork: pthread_atfork handlers take every one of them before
// fork() and release them after it in the parent and in the child. A child then never starts
// with a mutex locked by a thread it does not have, so it can look up names like any process.
// This works because the databases hold their mutexes only briefly, never while waiting on the
// daemon.
class ForkSafeMutexes {
public:
  // Registers mutex until it is removed again; the handlers are installed on the first call.
  static void add(std::mutex& mutex);
  static void remove(std::mutex& mutex);
};

} // namespace quorvex::agent
