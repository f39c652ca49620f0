#include "nss/fork_closed_descriptors.h"

#include "nss/fork_safe_mutexes.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorvex::agent {

namespace {

// Never destroyed: the handler may run at any fork for the life of the process. The mutex is
// one of the fork-safe ones, so no other thread is changing the list while a fork copies it.
struct Registry {
  std::mutex mutex;
  std::vector<int> descriptors;
};

Registry& registry() {
  static auto* const registry = new Registry;
  return *registry;
}

// Runs in the child alone, on the thread that forked: it takes no lock and allocates nothing,
// and close() touches only the child's descriptor table.
void closeInChild() {
  auto& descriptors = registry().descriptors;
  for (const int fd : descriptors) {
    ::close(fd);
  }
  descriptors.clear();
}

} // namespace

void ForkClosedDescriptors::add(int fd) {
  static const bool installed = [] {
    ForkSafeMutexes::add(registry().mutex);
    return ::pthread_atfork(nullptr, nullptr, closeInChild) == 0;
  }();
  static_cast<void>(installed);
  auto& list = registry();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.descriptors.push_back(fd);
}

void ForkClosedDescriptors::close(int fd) {
  if (fd < 0) {
    return;
  }
  auto& list = registry();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.descriptors.erase(std::remove(list.descriptors.begin(), list.descriptors.end(), fd),
                         list.descriptors.end());
  ::close(fd);
}

} // namespace quorvex::agent
