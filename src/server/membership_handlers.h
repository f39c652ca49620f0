// The work of the requests that change domain membership: Join and Disjoin. Each logs what it
// does and throws with the failure's text (told as the request table says).
#pragma once

#include "core/client_export.h"
#include "local_client/replies.h"
#include "local_client/requests.h"

namespace quorvex::agent {

class JoinManager;

// {"type":"Join",...}: also the automatic join.
ZEB_EXPORT Verdict joinDomain(JoinManager& join, const JoinRequest& request);
// {"type":"Disjoin"}: also the backend's "unregistered computer".
ZEB_EXPORT Verdict leaveDomain(JoinManager& join);

} // namespace quorvex::agent
