// The agent's state for its administrator: membership, the backend link, the identity server,
// the offline cache and its lock-outs, the store and what is still to be written, the version,
// and how the daemon is doing (its health).
#pragma once

#include "local_client/replies.h"

#include <cstddef>

namespace quorvex::agent {

struct DaemonParts;

// At most this many locked-out users are listed, which keeps the reply well below what a local
// client accepts.
constexpr std::size_t kMaxListedLockedOutUsers = 100;

// {"type":"Status"}: tries to connect to the identity server (2 s at most).
StatusReply agentStatus(const DaemonParts& parts);

} // namespace quorvex::agent
