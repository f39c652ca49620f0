/*
 * Builds the offline sign-in policy from configuration and applies it. fromSettings reads three
 * numbers through scaledSetting, turning minutes and days into seconds and keeping a default for
 * any unusable value. decide checks, in a fixed order, that a verifier exists, that the user is
 * not locked out and that the verifier has not aged past its lifetime. Only then does it call
 * passwordMatches. describe turns each verdict into log text.
 */
#include "sign_in/offline_sign_in_policy.h"

#include "core/settings.h"
#include "local_client/setting_keys.h"

#include <cmath>

namespace quorvex::agent {

namespace {

// A non-negative number of the configuration, scaled to whole units; the fallback otherwise.
std::int64_t scaledSetting(const Settings& settings, const char* key, double scale,
                           std::int64_t fallback) {
  const auto value = settings.getSetting(key);
  // Rejects non-numbers, negatives, NaN (which fails the >= 0 comparison) and infinities.
  if (!value.is_number() || !(value.get<double>() >= 0) || !std::isfinite(value.get<double>())) {
    return fallback;
  }
  // Rounded to the nearest unit: 2.5 minutes times 60 gives 150 seconds, and 1.5 days times 86400
  // gives 129600.
  return std::llround(value.get<double>() * scale);
}

} // namespace

OfflineSignInPolicy OfflineSignInPolicy::fromSettings(const Settings& settings) {
  OfflineSignInPolicy policy;
  policy.maxFailures = static_cast<unsigned>(
      scaledSetting(settings, setting::OfflineFailedLoginAttempts, 1, policy.maxFailures));
  policy.lockOutSeconds =
      scaledSetting(settings, setting::OfflineFailedLoginDelayMinutes, 60, policy.lockOutSeconds);
  policy.verifierLifetimeSeconds = scaledSetting(
      settings, setting::OfflineCredentialsExpirationDays, 86400, policy.verifierLifetimeSeconds);
  return policy;
}

bool OfflineSignInPolicy::lockedOut(const OfflineSignInRecord& record, std::int64_t now) const {
  // With 5 failures and a 300 s delay after a failure at 1000, the user is locked at 1299 and free
  // at 1300. The count is not reset then, so one more failure locks again at once.
  return maxFailures != 0 && record.failures >= maxFailures &&
         now - record.lastFailure < lockOutSeconds;
}

OfflineVerdict OfflineSignInPolicy::decide(const OfflineSignInRecord& record, bool hasVerifier,
                                           std::int64_t now,
                                           const std::function<bool()>& passwordMatches) const {
  if (!hasVerifier) {
    return OfflineVerdict::NoVerifier;
  }
  if (lockedOut(record, now)) {
    return OfflineVerdict::LockedOut;
  }
  // A verifier of unknown age never expires. With a lifetime of 86400 and a verifier made at 0, it
  // is refused from 86400 on.
  if (verifierLifetimeSeconds != 0 && record.verifierSince &&
      now - *record.verifierSince >= verifierLifetimeSeconds) {
    return OfflineVerdict::Expired;
  }
  // The password check comes last, so a refused attempt never costs a hash.
  return passwordMatches() ? OfflineVerdict::Accepted : OfflineVerdict::WrongPassword;
}

std::string describe(OfflineVerdict verdict) {
  switch (verdict) {
  case OfflineVerdict::Accepted:
    return "accepted";
  case OfflineVerdict::NoVerifier:
    return "no offline credentials are kept for this user";
  case OfflineVerdict::LockedOut:
    return "locked out after too many failed offline sign-ins";
  case OfflineVerdict::Expired:
    return "the offline credentials have expired";
  case OfflineVerdict::WrongPassword:
    return "wrong password";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

} // namespace quorvex::agent
