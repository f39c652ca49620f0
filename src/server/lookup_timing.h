// What the request server's replies tell the daemon's health: each look-up's latency, from its
// request's arrival to its reply written, and the look-ups that were answered with a failure.
#pragma once

#include "core/client_export.h"
#include "server/service.h"

namespace quorvex::agent {

class Health;

// The observer of the request server's replies that records them in `health` (which must
// outlive it).
ZEB_EXPORT ReplyObserver lookupTiming(Health& health);

} // namespace quorvex::agent
