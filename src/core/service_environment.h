// The variables the service manager sets for the daemon's process alone (socket activation's
// LISTEN_*, the notification socket and the watchdog): each is read once, at start, and taken out
// of the environment, so that the commands the daemon runs do not take them for theirs.
#pragma once

#include "core/client_export.h"

#include <optional>
#include <string>

namespace quorvex::agent {

// The variable's value (nullopt when it is not set), removed from the environment either way.
ZEB_EXPORT std::optional<std::string> takeVariable(const char* name);

// The variable's value as a whole number; nullopt when it is not set, empty or not a number. It
// is removed from the environment either way.
ZEB_EXPORT std::optional<long long> takeNumberVariable(const char* name);

} // namespace quorvex::agent
