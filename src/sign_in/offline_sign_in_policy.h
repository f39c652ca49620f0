// When a user may sign in from the offline cache: a limit on consecutive failed attempts with a
// lock-out delay, and an age limit on the cached verifier. Pure decisions on a user's record and
// the time, so that every case can be checked without a daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvex::agent {

class Settings;

// What is kept per user about offline sign-ins. Times are seconds since the epoch.
struct OfflineSignInRecord {
  unsigned failures = 0;
  std::int64_t lastFailure = 0;
  // When the cached verifier was made; unknown for verifiers kept before ages were recorded.
  std::optional<std::int64_t> verifierSince;
};

enum class OfflineVerdict { Accepted, NoVerifier, LockedOut, Expired, WrongPassword };

class OfflineSignInPolicy {
public:
  // Consecutive failures that lock the user out; 0: no limit.
  unsigned maxFailures = 5;
  std::int64_t lockOutSeconds = 5 * 60;
  // Age at which a verifier is refused; 0: never.
  std::int64_t verifierLifetimeSeconds = 0;

  // "OFFLINE_FAILED_LOGIN_ATTEMPTS", "OFFLINE_FAILED_LOGIN_DELAY_MINUTES" and
  // "OFFLINE_CREDENTIALS_EXPIRATION_DAYS" of the configuration; a missing or unusable value
  // keeps its default.
  static OfflineSignInPolicy fromSettings(const Settings& settings);

  // The password is checked (passwordMatches called) only when nothing else refuses the
  // attempt: a locked-out user's guesses are not even tried.
  OfflineVerdict decide(const OfflineSignInRecord& record, bool hasVerifier, std::int64_t now,
                        const std::function<bool()>& passwordMatches) const;
  bool lockedOut(const OfflineSignInRecord& record, std::int64_t now) const;
};

// The reason logged for a refusal.
std::string describe(OfflineVerdict verdict);

} // namespace quorvex::agent
