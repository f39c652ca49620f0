/*
 * Reads the service manager's LISTEN_PID and LISTEN_FDS, removes them from the environment, and
 * returns descriptor 3 only if they name this process and at least one descriptor.
 */
#include "socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvex::agent {

namespace {

// Where the service manager's descriptors start.
constexpr int kFirstPassedDescriptor = 3;

std::optional<long> numberVariable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Any trailing text rejects the value, so "12x" gives nullopt.
  return *end == '\0' ? std::optional<long>(value) : std::nullopt;
}

} // namespace

std::optional<int> inheritedListener() {
  const auto pid = numberVariable("LISTEN_PID");
  const auto count = numberVariable("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // A pid meant for a parent process fails this check; the variables are still removed.
  if (!pid || *pid != static_cast<long>(::getpid()) || !count || *count < 1) {
    return std::nullopt;
  }
  const int fd = kFirstPassedDescriptor;
  // A negative result means descriptor 3 is not open despite the variables.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) {
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return fd;
}

} // namespace quorvex::agent
