#include "nss/fork_safe_mutexes.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace quorvex::agent {

namespace {

// The mutexes the fork handlers take, and the mutex guarding their list. Never destroyed: the
// handlers may run at any fork for the life of the process.
struct ForkRegistry {
  std::mutex listMutex;
  std::vector<std::mutex*> mutexes;
};

ForkRegistry& forkRegistry() {
  static auto* registry = new ForkRegistry;
  return *registry;
}

void lockBeforeFork() {
  auto& registry = forkRegistry();
  registry.listMutex.lock();
  for (auto* mutex : registry.mutexes) {
    mutex->lock();
  }
}

// In the child the thread that took the mutexes is the one that forked, so it may release them.
void unlockAfterFork() {
  auto& registry = forkRegistry();
  for (auto mutex = registry.mutexes.rbegin(); mutex != registry.mutexes.rend(); ++mutex) {
    (*mutex)->unlock();
  }
  registry.listMutex.unlock();
}

} // namespace

void ForkSafeMutexes::add(std::mutex& mutex) {
  static const int installed = ::pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork);
  static_cast<void>(installed);
  auto& registry = forkRegistry();
  const std::lock_guard<std::mutex> lock(registry.listMutex);
  registry.mutexes.push_back(&mutex);
}

void ForkSafeMutexes::remove(std::mutex& mutex) {
  auto& registry = forkRegistry();
  const std::lock_guard<std::mutex> lock(registry.listMutex);
  registry.mutexes.erase(std::remove(registry.mutexes.begin(), registry.mutexes.end(), &mutex),
                         registry.mutexes.end());
}

} // namespace quorvex::agent
