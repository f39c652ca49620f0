// The backend's reply to a user look-up as the login manager takes it: the record with the
// domain and the domain's gid set, used only when the record check passes it.
#include "sign_in/backend_record.h"
#include "sign_in/lookup_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

using nlohmann::json;

TEST(LookupRecord, UserRecordGetsTheDomainAndItsGid) {
  const auto record = lookupRecordOf(
      R"({"userId":"bob@quorvex","uid":{"id":50002},"domain":"other","gid":1,"groups":["a"]})",
      "quorvex");
  EXPECT_EQ(record, json::parse(R"({"userId":"bob@quorvex","uid":{"id":50002},
                                    "domain":"quorvex","gid":40000,"groups":["a"]})"));
}

// Each of these once came back as a usable record: an empty one passed for the domain's group,
// and a fractional or huge uid was converted to an integer without an exact value.
TEST(LookupRecord, RepliesThatAreNoUserRecordAreNotUsed) {
  const std::vector<std::string> bodies = {
      "null",
      "{}",
      "[]",
      R"("alice")",
      R"({"uid":{"id":50001}})",
      R"({"userId":5,"uid":{"id":50001}})",
      R"({"userId":"alice@quorvex"})",
      R"({"userId":"alice@quorvex","uid":50001})",
      R"({"userId":"alice@quorvex","uid":{}})",
      R"({"userId":"alice@quorvex","uid":{"id":"50001"}})",
      R"({"userId":"alice@quorvex","uid":{"id":50001.5}})",
      R"({"userId":"alice@quorvex","uid":{"id":1e300}})",
  };
  const LookupKey alice{LookupKey::Kind::UserId, "alice@quorvex"};
  for (const auto& body : bodies) {
    EXPECT_TRUE(backendRecordRefusal(lookupRecordOf(body, "quorvex"), alice, {})) << body;
  }
  EXPECT_THROW(lookupRecordOf("<html>Not Found</html>", "quorvex"), std::exception);
}

} // namespace
} // namespace quorvex::agent
