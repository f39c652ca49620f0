#include "server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace quorvex::agent {

namespace {

// Descriptors the daemon needs besides its local connections.
constexpr std::size_t kKeptForTheDaemon = 64;
// Connections only root may use once unprivileged callers hold all theirs.
constexpr std::size_t kKeptForRoot = 64;
// Enough for a busy desktop session's processes, each of which keeps at most one connection
// open at a time per thread that resolves names.
constexpr std::size_t kPerCaller = 64;
// Above this, more connections only cost memory: every one of them is a local process.
constexpr std::size_t kMostConnections = 4096;
// What is left when the descriptor limit is absurdly low: still a working server.
constexpr std::size_t kFewestConnections = 16;

} // namespace

ConnectionLimits::Caps ConnectionLimits::capsFor(std::size_t descriptors) {
  const std::size_t usable = descriptors > kKeptForTheDaemon + kFewestConnections
                                 ? descriptors - kKeptForTheDaemon
                                 : kFewestConnections;
  const std::size_t total = std::min(usable, kMostConnections);
  const std::size_t unprivileged = total > 2 * kKeptForRoot ? total - kKeptForRoot : total / 2;
  return {total, unprivileged, std::min(kPerCaller, unprivileged)};
}

std::size_t ConnectionLimits::raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return kKeptForTheDaemon + kFewestConnections;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? kMostConnections + kKeptForTheDaemon
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

bool ConnectionLimits::admit(std::optional<uid_t> caller) {
  if (total_ >= caps_.total) {
    return false;
  }
  const bool root = caller == 0u;
  if (!root) {
    auto& mine = perCaller_[key(caller)];
    if (unprivileged_ >= caps_.unprivileged || mine >= caps_.perCaller) {
      if (mine == 0) {
        perCaller_.erase(key(caller));
      }
      return false;
    }
    ++mine;
    ++unprivileged_;
  }
  ++total_;
  return true;
}

void ConnectionLimits::release(std::optional<uid_t> caller) {
  --total_;
  if (caller == 0u) {
    return;
  }
  --unprivileged_;
  const auto it = perCaller_.find(key(caller));
  if (it != perCaller_.end() && --it->second == 0) {
    perCaller_.erase(it);
  }
}

} // namespace quorvex::agent
