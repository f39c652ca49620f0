#include "sign_in/cache_barrier.h"

namespace quorvex::agent {

CacheBarrier::Ticket CacheBarrier::ticket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {leaves_, revocations_};
}

bool CacheBarrier::current(const Ticket& ticket, const std::string& userId) const {
  if (ticket.leaves != leaves_) {
    return false;
  }
  const auto revoked = revokedAt_.find(userId);
  return revoked == revokedAt_.end() || revoked->second <= ticket.revocations;
}

bool CacheBarrier::writeIf(const Ticket& ticket, const std::string& userId,
                           const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!current(ticket, userId)) {
    return false;
  }
  write();
  return true;
}

void CacheBarrier::leave(const std::function<void()>& clear) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++leaves_;
  // Spent with the leave: a ticket of before it fails on the count of leaves already.
  revokedAt_.clear();
  clear();
}

void CacheBarrier::revoke(const std::string& userId, const std::function<void()>& clear) {
  std::lock_guard<std::mutex> lock(mutex_);
  revokedAt_[userId] = ++revocations_;
  clear();
}

} // namespace quorvex::agent
