/*
 * Records look-up replies in health: each one's latency, and each failure reply also as a failed
 * answer.
 */
#include "server/lookup_timing.h"

#include "core/health.h"
#include "local_client/replies.h"
#include "local_client/requests.h"
#include "server/request_table.h"

namespace quorvex::agent {

ReplyObserver lookupTiming(Health& health) {
  // The look-up row is found once here, so each reply costs only a pointer comparison.
  return [&health, lookup = &rowOf<LookupRequest>()](
             const RequestType* row, Health::Clock::time_point arrived, std::string_view reply) {
    if (row != lookup) {
      return;
    }
    const auto now = Health::Clock::now();
    if (isFailureText(reply)) {
      health.lookupAnswered(LookupSource::Failed, now);
    }
    health.lookupReplied(now - arrived, now);
  };
}

} // namespace quorvex::agent
