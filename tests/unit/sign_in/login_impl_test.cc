/*
 * These tests cover building the sign-in requests: the form-encoded token body, and the path of a
 * user look-up from a LookupRequest and the domain. They check that names or uids that could alter
 * that path are refused while the request is read. They also check the reading of local uids from
 * passwd text.
 */
#include "sign_in/login_impl.h"
#include "sign_in/user_lookup.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

TEST(LoginImpl, TokenRequestBodyEscapesUserAndPasswordOnly) {
  // Only the username and password are percent-encoded: '@' becomes %40 and a space becomes %20,
  // not '+'. client_id and grant_type go in as given.
  EXPECT_EQ(LoginImpl::tokenRequestBody("zeb-agent", "alice@corp", "a b&c=d%"),
            "client_id=zeb-agent&grant_type=password&username=alice%40corp"
            "&password=a%20b%26c%3Dd%25");
}

TEST(LoginImpl, LookupTargets) {
  using json = nlohmann::json;
  struct Case {
    json msg;
    std::string target;
  };
  // A bare name gets "@dom1" appended. A name equal to the domain, or a uid outside the domain
  // range such as 40000, gives an empty target. A name wins over a uid.
  const std::vector<Case> cases = {
      {{{"name", "alice"}}, "/api/v1/users/userId/alice%40dom1"},
      {{{"name", "bob@dom2"}}, "/api/v1/users/userId/bob%40dom2"},
      {{{"name", "dom1"}}, ""},
      {{{"uid", "50123"}}, "/api/v1/users/uid/50123"},
      {{{"uid", "40000"}}, ""},
      {{{"name", "alice"}, {"uid", "50123"}}, "/api/v1/users/userId/alice%40dom1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginImpl::lookupTarget(LookupRequest::fromJson(c.msg), "dom1"), c.target) << c.msg;
  }
}

// A name or uid that could change the target never becomes a look-up: its reading refuses it.
TEST(LoginImpl, LookupTargetsRefuseWhatCouldChangeThePath) {
  using json = nlohmann::json;
  // The refused inputs are path or query characters, an empty name, a negative uid, a uid of 2^32,
  // a number where text is expected, a null name and a request with neither key.
  for (const json& msg :
       {json{{"name", "../x"}}, json{{"name", "a/b"}}, json{{"name", "a?b=1"}}, json{{"name", ""}},
        json{{"uid", "1/../2"}}, json{{"uid", "-1"}}, json{{"uid", "4294967296"}}, json::object(),
        json{{"uid", 5}}, json{{"name", nullptr}}}) {
    EXPECT_THROW(LookupRequest::fromJson(msg), std::runtime_error) << msg;
  }
}

TEST(UserLookup, UidsOfLocalAccounts) {
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                             "alice:x:50001:50001::/home/alice:/bin/bash\n"
                             "# comment\n"
                             "broken line\n"
                             "bad:x:notanumber:0::/:/bin/false\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin";
  // Comment lines, lines with too few fields and lines with a non-numeric uid are skipped, so only
  // 0, 50001 and 65534 are read.
  EXPECT_EQ(UserLookup::passwdUids(passwd), (std::set<unsigned long>{0, 50001, 65534}));
}

} // namespace
} // namespace quorvex::agent
