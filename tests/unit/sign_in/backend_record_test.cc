// Which backend records a look-up may use: the user asked for, a uid in the domain's range that
// no local account holds.
#include "sign_in/backend_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace quorvex::agent;
using nlohmann::json;

// The record carries userId, a uid object with an id, a domain and a gid. The cases with no gid or
// a bare uid show that this shape is required.
json record(const json& userId, const json& uid) {
  return {{"userId", userId}, {"uid", {{"id", uid}}}, {"domain", "quorvex"}, {"gid", 40000}};
}

TEST(BackendRecordTest, UsesOnlyTheAskedUserInTheDomainRange) {
  const LookupKey alice{LookupKey::Kind::UserId, "alice@quorvex"};
  const LookupKey uid50101{LookupKey::Kind::Uid, "50101"};
  // These are uids of local accounts. 50200 lies inside the domain range, so a record claiming it
  // must be refused.
  const std::set<unsigned long> local = {0, 1, 1000, 50200};
  struct Case {
    const char* what;
    json record;
    LookupKey asked;
    bool usable;
  };
  // The range is 50000 to 60000, both ends included. The userId must equal the asked name exactly,
  // so "alice" does not match "alice@quorvex". 4295017397 is 2^32 + 50101, and it is refused, not
  // cut to 32 bits. A fractional, text or negative uid is refused. A record fetched by uid is
  // still refused when its userId is no user name.
  const std::vector<Case> cases = {
      {"by name", record("alice@quorvex", 50101), alice, true},
      {"by uid", record("alice@quorvex", 50101), uid50101, true},
      {"range edges", record("alice@quorvex", 50000), alice, true},
      {"upper edge", record("alice@quorvex", 60000), alice, true},
      {"another user's record", record("bob@quorvex", 50101), alice, false},
      {"the short name", record("alice", 50101), alice, false},
      {"another uid", record("bob@quorvex", 50102), uid50101, false},
      {"root", record("alice@quorvex", 0), alice, false},
      {"a system account", record("alice@quorvex", 1), alice, false},
      {"a local user", record("alice@quorvex", 1000), alice, false},
      {"a local account in the range", record("alice@quorvex", 50200), alice, false},
      {"above the range", record("alice@quorvex", 70000), alice, false},
      {"below the range", record("alice@quorvex", 49999), alice, false},
      {"negative", record("alice@quorvex", -50101), alice, false},
      {"huge", record("alice@quorvex", json::parse("1e30")), alice, false},
      {"wraps to the range", record("alice@quorvex", 4295017397ULL), alice, false},
      {"fraction", record("alice@quorvex", 50101.5), alice, false},
      {"uid as text", record("alice@quorvex", "50101"), alice, false},
      {"name not text", record(42, 50101), alice, false},
      {"a name that is no user name", record("../root", 50101), uid50101, false},
      {"no uid", {{"userId", "alice@quorvex"}, {"gid", 40000}}, alice, false},
      {"uid not an object",
       {{"userId", "alice@quorvex"}, {"uid", 50101}, {"gid", 40000}},
       alice,
       false},
      {"no gid", {{"userId", "alice@quorvex"}, {"uid", {{"id", 50101}}}}, alice, false},
      {"not an object", json::array({1, 2}), alice, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is empty for a usable record and otherwise holds the reason, which is printed
    // when an expectation fails.
    const auto refusal = backendRecordRefusal(c.record, c.asked, local);
    EXPECT_EQ(!refusal.has_value(), c.usable) << refusal.value_or("");
  }
}

} // namespace
