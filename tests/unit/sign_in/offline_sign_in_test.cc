// The offline sign-in decision: lock-out after consecutive failures, its delay, the verifier's
// age, and that a refused attempt never has its password checked.
#include "sign_in/offline_sign_in_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace quorvex::agent;

// A fixed clock reading in seconds; every time in the records below is an offset from it, so each
// boundary is hit exactly.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

TEST(OfflineSignInPolicyTest, Decides) {
  OfflineSignInPolicy policy;
  policy.maxFailures = 5;
  policy.lockOutSeconds = 300;
  policy.verifierLifetimeSeconds = 30 * kDay;
  // A zero limit and a zero lifetime turn off both checks: the "no limit" case accepts 1000
  // failures with the last one at kNow and a verifier ten years old.
  OfflineSignInPolicy unlimited = policy;
  unlimited.maxFailures = 0;
  unlimited.verifierLifetimeSeconds = 0;

  struct Case {
    const char* what;
    // A reference, so `policy` and `unlimited` must outlive the table.
    const OfflineSignInPolicy& policy;
    // Filled positionally as the failure count, the time of the last failure and the time the
    // verifier was made.
    OfflineSignInRecord record;
    bool hasVerifier;
    bool passwordRight;
    OfflineVerdict expected;
    // Whether decide called the password check; a lock-out, an expired verifier or no verifier
    // must answer without it.
    bool passwordChecked;
  };
  const std::vector<Case> cases = {
      {"right password", policy, {0, 0, kNow - kDay}, true, true, OfflineVerdict::Accepted, true},
      {"wrong password",
       policy,
       {0, 0, kNow - kDay},
       true,
       false,
       OfflineVerdict::WrongPassword,
       true},
      {"no verifier", policy, {}, false, true, OfflineVerdict::NoVerifier, false},
      {"below the limit",
       policy,
       {4, kNow - 1, kNow - kDay},
       true,
       true,
       OfflineVerdict::Accepted,
       true},
      {"at the limit, delay running",
       policy,
       {5, kNow - 299, kNow - kDay},
       true,
       true,
       OfflineVerdict::LockedOut,
       false},
      {"past the limit, delay running",
       policy,
       {9, kNow - 10, kNow - kDay},
       true,
       false,
       OfflineVerdict::LockedOut,
       false},
      {"at the limit, delay passed",
       policy,
       {5, kNow - 300, kNow - kDay},
       true,
       true,
       OfflineVerdict::Accepted,
       true},
      {"at the limit, delay passed, wrong again",
       policy,
       {5, kNow - 300, kNow - kDay},
       true,
       false,
       OfflineVerdict::WrongPassword,
       true},
      {"verifier expired",
       policy,
       {0, 0, kNow - 30 * kDay},
       true,
       true,
       OfflineVerdict::Expired,
       false},
      {"verifier just young enough",
       policy,
       {0, 0, kNow - 30 * kDay + 1},
       true,
       true,
       OfflineVerdict::Accepted,
       true},
      {"verifier of unknown age",
       policy,
       {0, 0, std::nullopt},
       true,
       true,
       OfflineVerdict::Accepted,
       true},
      {"no limit",
       unlimited,
       {1000, kNow, kNow - 3650 * kDay},
       true,
       true,
       OfflineVerdict::Accepted,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool checked = false;
    // The check records that it ran and returns the case's answer.
    const auto verdict = c.policy.decide(c.record, c.hasVerifier, kNow, [&] {
      checked = true;
      return c.passwordRight;
    });
    EXPECT_EQ(verdict, c.expected) << describe(verdict);
    // Boundaries traced: 5 failures with the last at kNow-299 leave 1 s of the 300 s delay, so
    // LockedOut; at kNow-300 the delay is over and the password decides. A verifier made at
    // kNow-30*kDay is exactly the lifetime old and Expired; one second younger is accepted.
    EXPECT_EQ(checked, c.passwordChecked);
  }
}

} // namespace
