// The listening socket the service manager may hand the daemon at start (socket activation):
// with it, the port is root's from boot and through restarts, and no local user can take it
// while the daemon is not running.
#pragma once

#include "client_export.h"

#include <optional>

namespace quorvex::agent {

// The first descriptor passed by the service manager when LISTEN_PID names this process and
// LISTEN_FDS counts at least one; nullopt otherwise. The variables are removed from the
// environment either way, so that the commands the daemon runs do not take them for theirs, and
// the descriptor is marked close-on-exec.
ZEB_EXPORT std::optional<int> inheritedListener();

} // namespace quorvex::agent
