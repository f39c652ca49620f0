/*
 * Token-bucket limit per caller: admit refills and spends a bucket keyed by uid, and firstRefusal
 * reads the flag that the last admit left.
 */
#include "server/sign_in_rate_limit.h"

#include <algorithm>

namespace quorvex::agent {

namespace {

long long keyOf(std::optional<uid_t> caller) {
  return caller ? static_cast<long long>(*caller) : -1;
}

} // namespace

bool SignInRateLimit::admit(std::optional<uid_t> caller, Clock::time_point now) {
  // Root passes without a bucket; nullopt compares unequal to 0, so unknown callers are limited.
  if (caller == 0u) {
    return true;
  }
  auto [it, added] = buckets_.try_emplace(keyOf(caller));
  auto& bucket = it->second;
  if (added) {
    bucket.updated = now;
  }
  const std::chrono::duration<double> elapsed = now - bucket.updated;
  // Example: 2.5 tokens, 7.5 s later, become min(5, 2.5 + 1.5) = 4.
  bucket.tokens = std::min(kBurst, bucket.tokens + elapsed / kInterval);
  bucket.updated = now;
  if (bucket.tokens < 1) {
    bucket.newlyRefusing = !bucket.refusing;
    bucket.refusing = true;
    return false;
  }
  bucket.tokens -= 1;
  bucket.refusing = false;
  bucket.newlyRefusing = false;
  return true;
}

bool SignInRateLimit::firstRefusal(std::optional<uid_t> caller) const {
  const auto it = buckets_.find(keyOf(caller));
  return it != buckets_.end() && it->second.newlyRefusing;
}

} // namespace quorvex::agent
