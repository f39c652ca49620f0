#include "sign_in/cache_barrier.h"

namespace quorvex::agent {

bool CacheBarrier::current(const Ticket& ticket, const std::string& userId) const {
  if (ticket.leaves != leaves_) {
    return false;
  }
  const auto revoked = revokedAt_.find(userId);
  return revoked == revokedAt_.end() || revoked->second <= ticket.revocations;
}

void CacheBarrier::leave() {
  ++leaves_;
  // Spent with the leave: a ticket of before it fails on the count of leaves already.
  revokedAt_.clear();
}

void CacheBarrier::revoke(const std::string& userId) {
  revokedAt_[userId] = ++revocations_;
}

} // namespace quorvex::agent
