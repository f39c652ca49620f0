// The uids of the name service's look-ups, with the backend played by a table of answers and the
// cache's store held in memory: the backend's uid is learned and kept; while the backend cannot
// be reached a uid is made up in 50001..60000, the same for the same name, past every uid a
// cached user or a local account holds, and never kept.
#include "cache_manager.h"
#include "detail/login_impl.h"
#include "exchange_failures.h"
#include "settings.h"
#include "user_lookup.h"

#include "../fake_http_exchange.h"
#include "../memory_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

using nlohmann::json;
using zeb_test::FakeHttpExchange;
using zeb_test::MemoryStore;

const std::string kAliceTarget = "/api/v1/users/userId/alice%40dom1";

json backendRecord(const std::string& userId, long long uid) {
  return {{"userId", userId}, {"uid", {{"id", uid}}}};
}

class Lookups {
public:
  long long uid(const std::string& name) {
    return lookups.lookup(json{{"name", name}})["uid"]["id"].get<long long>();
  }

  SettingsSnapshot settings{json{{"DOMAIN", "dom1"},
                                 {"BACKEND_SERVER_IP", "backend.example"},
                                 {"BACKEND_SERVER_PORT", "443"}}};
  FakeHttpExchange http;
  MemoryStore store;
  CacheManager cache{store};
  LoginImpl exchanges{settings, http};
  std::set<unsigned long> localUids;
  UserLookup lookups{settings, exchanges, cache, [] { return std::string("computer-1"); },
                     [this] { return localUids; }};
};

TEST(UserLookupTest, TheBackendsUidIsLearnedAndAnsweredFromTheCache) {
  Lookups fixture;
  fixture.http.answer(kAliceTarget,
                      FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50123).dump()));
  EXPECT_EQ(fixture.uid("alice"), 50123);
  EXPECT_EQ(fixture.store.readDocument("CACHE")["alice@dom1_uid"], "50123");
  const auto byUid = fixture.lookups.lookupAtOnce(json{{"uid", "50123"}});
  ASSERT_TRUE(byUid.has_value());
  EXPECT_EQ((*byUid)["userId"], "alice@dom1");
  EXPECT_EQ((*byUid)["gid"], 40000);
  // Known now: asked again, the backend is not.
  EXPECT_EQ(fixture.uid("alice"), 50123);
  EXPECT_EQ(fixture.http.sent().size(), 1u);
  EXPECT_EQ(fixture.http.sent()[0].request[boost::beast::http::field::authorization],
            "Bearer computer-1");
}

// A definite "no" from the backend, or a record that cannot be used, is not found: no uid is made
// up for it and nothing is kept.
TEST(UserLookupTest, UnknownOrUnusableUsersAreNotFound) {
  const std::vector<std::pair<const char*, FakeHttpExchange::Answer>> cases = {
      {"404", FakeHttpExchange::respond(404, "")},
      {"another user's record",
       FakeHttpExchange::respond(200, backendRecord("mallory@dom1", 50124).dump())},
      {"uid of a system account",
       FakeHttpExchange::respond(200, backendRecord("alice@dom1", 0).dump())},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Lookups fixture;
    fixture.http.answer(kAliceTarget, answer);
    EXPECT_THROW(fixture.lookups.lookup(json{{"name", "alice"}}), UserNotFound);
    EXPECT_TRUE(fixture.store.readDocument("CACHE").is_null());
  }
}

TEST(UserLookupTest, UnreachableBackendMakesUpAStableUidThatIsNotKept) {
  const std::vector<std::pair<const char*, FakeHttpExchange::Answer>> cases = {
      {"name does not resolve", FakeHttpExchange::fail(ResolveFailure("backend.example", "443"))},
      {"connection refused", nullptr},
      {"timeout", FakeHttpExchange::fail(TimeoutFailure("connect"))},
      {"server error", FakeHttpExchange::respond(500, "")},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Lookups fixture;
    if (answer) {
      fixture.http.answer(kAliceTarget, answer);
    }
    const auto uid = fixture.uid("alice");
    EXPECT_GE(uid, 50001);
    EXPECT_LE(uid, 60000);
    EXPECT_EQ(fixture.uid("alice@dom1"), uid);
    EXPECT_EQ(fixture.store.writes(), 0u);
    EXPECT_FALSE(fixture.lookups.lookupAtOnce(json{{"name", "alice"}}).has_value());
    // A uid the cache does not know cannot be answered without the backend.
    EXPECT_THROW(fixture.lookups.lookup(json{{"uid", std::to_string(uid)}}), std::runtime_error);
  }
}

// The made-up uid moves on past a uid that a local account or a cached user holds, and wraps
// around from the end of the range.
TEST(UserLookupTest, MadeUpUidsSkipUidsInUse) {
  Lookups fixture;
  const auto preferred = fixture.uid("carol");
  const auto next = preferred == 60000 ? 50001 : preferred + 1;

  fixture.localUids = {static_cast<unsigned long>(preferred)};
  EXPECT_EQ(fixture.uid("carol"), next);

  fixture.localUids.clear();
  fixture.cache.setCacheUid("dave@dom1", std::to_string(preferred));
  fixture.cache.setCacheName(std::to_string(preferred), "dave@dom1");
  EXPECT_EQ(fixture.uid("carol"), next);

  fixture.localUids = {static_cast<unsigned long>(next)};
  EXPECT_EQ(fixture.uid("carol"), next == 60000 ? 50001 : next + 1);

  // Every uid of the range held: nothing is made up.
  std::set<unsigned long> all;
  for (unsigned long uid = 50001; uid <= 60000; ++uid) {
    all.insert(uid);
  }
  fixture.localUids = all;
  EXPECT_THROW(fixture.uid("carol"), std::runtime_error);
}

TEST(UserLookupTest, TheDomainsGroupIsAnsweredWithoutTheBackend) {
  Lookups fixture;
  for (const json& msg : {json{{"name", "dom1"}}, json{{"uid", "40000"}}}) {
    EXPECT_EQ(fixture.lookups.lookup(msg), (json{{"domain", "dom1"}, {"gid", 40000}})) << msg;
  }
  EXPECT_TRUE(fixture.http.sent().empty());
}

} // namespace
} // namespace quorvex::agent
