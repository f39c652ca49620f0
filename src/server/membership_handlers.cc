/*
 * Runs Join and Disjoin on the join manager, logging before and after; an exception from the
 * manager skips the second line and the success verdict.
 */
#include "server/membership_handlers.h"

#include "core/log.h"
#include "membership/join_manager.h"

namespace quorvex::agent {

Verdict joinDomain(JoinManager& join, const JoinRequest& request) {
  LOG(info) << "zeb-agent is joining to the domain: " << request.domain
            << " with username: " << request.username;
  // The password goes to the manager and is not logged here.
  join.join(request.domain, request.username, request.password);
  LOG(info) << "zeb-agent is joined to the domain: " << request.domain;
  return Verdict::success();
}

Verdict leaveDomain(JoinManager& join) {
  LOG(info) << "zeb-agent is disjoining from the domain.";
  join.disjoin();
  LOG(info) << "zeb-agent is disjoined from the domain.";
  return Verdict::success();
}

} // namespace quorvex::agent
