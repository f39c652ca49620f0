/*
 * Reads the service manager's socket-activation variables, removing them, and sorts the passed
 * descriptors by probing each with getsockopt, keeping the first TCP and the first Unix listener.
 */
#include "server/socket_activation.h"

#include "core/service_environment.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvex::agent {

namespace {

// Where the service manager's descriptors start.
constexpr int kFirstPassedDescriptor = 3;

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  // Any getsockopt failure yields -1, which matches no type, flag or family.
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// The address family of fd when it is a listening stream socket; nullopt otherwise.
std::optional<int> listeningFamily(int fd) {
  if (socketOption(fd, SO_TYPE) != SOCK_STREAM || socketOption(fd, SO_ACCEPTCONN) != 1) {
    return std::nullopt;
  }
  const int family = socketOption(fd, SO_DOMAIN);
  return family < 0 ? std::nullopt : std::optional<int>(family);
}

} // namespace

InheritedListeners inheritedListeners() {
  const auto pid = takeNumberVariable("LISTEN_PID");
  const auto count = takeNumberVariable("LISTEN_FDS");
  takeVariable("LISTEN_FDNAMES");
  InheritedListeners listeners;
  // A missing, foreign or nonpositive count leaves both listeners empty; the variables are already
  // taken by then.
  if (!pid || *pid != static_cast<long long>(::getpid()) || !count || *count < 1) {
    return listeners;
  }
  // With LISTEN_FDS=2 the loop checks descriptors 3 and 4.
  for (int fd = kFirstPassedDescriptor; fd < kFirstPassedDescriptor + *count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor that is not open is skipped rather than probed.
    if (flags < 0) {
      continue;
    }
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    const auto family = listeningFamily(fd);
    if ((family == AF_INET || family == AF_INET6) && !listeners.tcp) {
      listeners.tcp = fd;
    } else if (family == AF_UNIX && !listeners.local) {
      listeners.local = fd;
    }
  }
  return listeners;
}

} // namespace quorvex::agent
