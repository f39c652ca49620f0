// How often a local caller other than root may ask for a sign-in: a burst of a few, then one
// every few seconds. A sign-in holds a worker for a verifier computation and for the identity
// server's and the backend's replies; without a limit one local user could keep every worker
// busy guessing and make other users' sign-ins wait. Root (sssd, the display manager, login)
// is not limited here; guessing one user's password is limited by the offline lock-out.
//
// Used on the request server's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <unordered_map>

namespace quorvex::agent {

class SignInRateLimit {
public:
  using Clock = std::chrono::steady_clock;

  // Five at once, then one more every five seconds (twelve a minute): more than a person
  // retyping a password needs.
  static constexpr double kBurst = 5;
  static constexpr std::chrono::seconds kInterval{5};

  // Whether `caller` may have one more sign-in now; counts it when so. nullopt (an unknown
  // caller) is one caller.
  bool admit(std::optional<uid_t> caller, Clock::time_point now);
  // Whether the last refusal of `caller` was the first since it was last admitted: worth a
  // log line.
  bool firstRefusal(std::optional<uid_t> caller) const;

private:
  struct Bucket {
    double tokens = kBurst;
    Clock::time_point updated;
    bool refusing = false;
    bool newlyRefusing = false;
  };
  std::unordered_map<long long, Bucket> buckets_;
};

} // namespace quorvex::agent
