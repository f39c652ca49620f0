/*
 * Keeps at most one failure episode under a mutex: the first failing write records its time and
 * reason, the first success clears it, and each of these changes is logged once.
 */
#include "core/store_health.h"

#include "core/log.h"

namespace quorvex::agent {

void StoreHealth::writeFailed(const std::string& reason, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later failures keep the first one's time and reason.
  if (failure_) {
    return;
  }
  failure_ = Failure{now, reason};
  LOG(warning) << "the store cannot be written: " << reason
               << "; what changes is kept in memory until it can";
}

void StoreHealth::writeSucceeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) {
    return;
  }
  failure_.reset();
  LOG(info) << "the store can be written again";
}

std::optional<StoreHealth::Failure> StoreHealth::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

} // namespace quorvex::agent
