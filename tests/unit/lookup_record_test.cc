// The backend's reply to a user look-up as the login manager takes it: only a user record passes,
// with the domain and the domain's gid set.
#include "detail/lookup_record.h"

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

// Each of these once came back as a record: an empty one passed for the domain's group, and a
// fractional or huge uid was converted to an integer without an exact value.
TEST(LookupRecord, RepliesThatAreNoUserRecordAreRefused) {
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
      "<html>Not Found</html>",
  };
  for (const auto& body : bodies) {
    EXPECT_THROW(lookupRecordOf(body, "quorvex"), std::exception) << body;
  }
}

} // namespace
} // namespace quorvex::agent
