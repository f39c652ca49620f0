// Who holds the daemon's port: the uid owning the listening end that a fresh connection to
// 127.0.0.1:8549 reaches.
#pragma once

#include <sys/types.h>

#include <optional>

namespace quorvex::zebctl {

// Throws std::runtime_error when no connection is made within two seconds; nullopt when the
// kernel's tables do not tell the owner.
std::optional<uid_t> daemonPortOwner();

} // namespace quorvex::zebctl
