// The listening sockets the service manager may hand the daemon at start (socket activation):
// with them, the port and the socket are root's from boot and through restarts, no local user
// can take either while the daemon is not running, and clients that connect meanwhile wait in
// the queues until the daemon takes them over.
#pragma once

#include "core/client_export.h"

#include <optional>

namespace quorvex::agent {

struct InheritedListeners {
  std::optional<int> tcp;   // a listening IPv4 or IPv6 stream socket
  std::optional<int> local; // a listening Unix stream socket
};

// The descriptors passed by the service manager when LISTEN_PID names this process, each known
// by what it is (a listening stream socket, and its address family) rather than by its place:
// the unit may list them in any order. The first of each family is taken; the others, and
// anything that is not a listening stream socket, are left unused. The variables are removed
// from the environment either way, so that the commands the daemon runs do not take them for
// theirs, and every passed descriptor is marked close-on-exec.
ZEB_EXPORT InheritedListeners inheritedListeners();

} // namespace quorvex::agent
