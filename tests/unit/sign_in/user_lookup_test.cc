// The uids of the name service's look-ups, with the backend played by a table of answers and the
// cache's store held in memory: the backend's uid is learned and kept; while the backend cannot
// be reached a uid is made up in 50001..60000, the same for the same name, past every uid a
// cached user or a local account holds, and never kept.
#include "../fake_http_exchange.h"
#include "../memory_store.h"
#include "core/exchange_failures.h"
#include "core/settings.h"
#include "sign_in/login_impl.h"
#include "sign_in/password_verifier.h"
#include "sign_in/user_lookup.h"
#include "sign_in/user_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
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

// The look-ups beside a backend answering from a table, the store in memory and a clock the test
// sets.
class Lookups {
public:
  long long uid(const std::string& name) {
    return lookups.lookup(LookupRequest::byName(name))["uid"]["id"].get<long long>();
  }

  // alice@dom1 with uid 50101 and a verifier, as after a sign-in and a look-up, confirmed by the
  // backend at `confirmed`.
  void cacheAlice(std::int64_t confirmed) {
    users.learn(users.ticket(), "alice@dom1", "50101", confirmed);
    users.keepVerifier(users.ticket(), "alice", PasswordVerifier::make("right"), confirmed);
  }

  SettingsSnapshot settings{json{{"DOMAIN", "dom1"},
                                 {"BACKEND_SERVER_IP", "backend.example"},
                                 {"BACKEND_SERVER_PORT", "443"}}};
  FakeHttpExchange http;
  MemoryStore store;
  UserStore users{store, settings};
  LoginImpl exchanges{settings, http};
  std::set<unsigned long> localUids;
  std::atomic<bool> linkUp{true};
  std::atomic<std::int64_t> now{1'000'000};
  // The users forgotten because the backend no longer knows them (refreshes run on their own
  // threads).
  std::mutex forgottenMutex;
  std::vector<std::string> forgotten;
  // The users whose record the backend changed.
  std::vector<std::string> changed;
  // Last: its refresh threads use the members above.
  UserLookup lookups{{settings, exchanges, users, [] { return std::string("computer-1"); },
                      [this] { return localUids; }, [this] { return linkUp.load(); },
                      [this](const std::string& userId) {
                        users.forget(userId);
                        std::lock_guard<std::mutex> lock(forgottenMutex);
                        forgotten.push_back(userId);
                      },
                      [this](const std::string& userId) {
                        std::lock_guard<std::mutex> lock(forgottenMutex);
                        changed.push_back(userId);
                      },
                      [this] { return now.load(); }}};
};

TEST(UserLookupTest, TheBackendsUidIsLearnedAndAnsweredFromTheCache) {
  Lookups fixture;
  fixture.http.answer(kAliceTarget,
                      FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50123).dump()));
  EXPECT_EQ(fixture.uid("alice"), 50123);
  EXPECT_EQ(fixture.store.readDocument("CACHE")["alice@dom1_uid"], "50123");
  const auto byUid = fixture.lookups.lookupAtOnce(LookupRequest::byUid(50123));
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
    EXPECT_THROW(fixture.lookups.lookup(LookupRequest::byName("alice")), UserNotFound);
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
    EXPECT_FALSE(fixture.lookups.lookupAtOnce(LookupRequest::byName("alice")).has_value());
    // A uid the cache does not know cannot be answered without the backend.
    EXPECT_THROW(
        fixture.lookups.lookup(LookupRequest{LookupRequest::Key::Uid, std::to_string(uid)}),
        std::runtime_error);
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
  fixture.users.learn(fixture.users.ticket(), "dave@dom1", std::to_string(preferred), 1);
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
  for (const auto& request : {LookupRequest::byName("dom1"), LookupRequest::byUid(40000)}) {
    EXPECT_EQ(fixture.lookups.lookup(request), (json{{"domain", "dom1"}, {"gid", 40000}}))
        << request.toJson();
  }
  EXPECT_TRUE(fixture.http.sent().empty());
}

// A record the backend last confirmed longer ago than "USER_CACHE_SECONDS" is asked about again;
// what the backend answers decides what becomes of it. Only a definite answer about the user
// asked for changes anything.
TEST(UserLookupTest, ARefreshBringsTheRecordInLineWithTheBackend) {
  constexpr std::int64_t kConfirmed = 1'000'000;
  constexpr std::int64_t kNow = kConfirmed + 6000;
  struct Case {
    const char* name;
    FakeHttpExchange::Answer answer;
    bool linkUp;
    // The uid kept afterwards; "" when the user is forgotten.
    std::string uid;
    // When the record counts as confirmed afterwards; 0 when it is forgotten.
    std::int64_t confirmed;
    std::size_t requests;
  };
  const auto recordWithGid = [](long long gid) {
    auto record = backendRecord("alice@dom1", 50101);
    record["gid"] = gid;
    return record.dump();
  };
  const std::vector<Case> cases = {
      {"unchanged", FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50101).dump()), true,
       "50101", kNow, 1},
      {"uid changed", FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50202).dump()),
       true, "50202", kNow, 1},
      // Every domain user's group is the domain's: the backend's gid is not the record's.
      {"gid changed", FakeHttpExchange::respond(200, recordWithGid(12345)), true, "50101", kNow, 1},
      {"not found", FakeHttpExchange::respond(404, ""), true, "", 0, 1},
      {"another user's record",
       FakeHttpExchange::respond(200, backendRecord("mallory@dom1", 50101).dump()), true, "50101",
       kConfirmed, 1},
      {"a local account's uid",
       FakeHttpExchange::respond(200, backendRecord("alice@dom1", 0).dump()), true, "50101",
       kConfirmed, 1},
      {"garbage", FakeHttpExchange::respond(200, "<html>"), true, "50101", kConfirmed, 1},
      {"server error", FakeHttpExchange::respond(500, ""), true, "50101", kConfirmed, 1},
      {"hang, cut at the exchange's bound", FakeHttpExchange::fail(TimeoutFailure("read")), true,
       "50101", kConfirmed, 1},
      {"link down", FakeHttpExchange::respond(404, ""), false, "50101", kConfirmed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lookups fixture;
    fixture.cacheAlice(kConfirmed);
    fixture.now = kNow;
    fixture.linkUp = c.linkUp;
    fixture.http.answer(kAliceTarget, c.answer);
    fixture.lookups.refresh("alice@dom1");

    EXPECT_EQ(fixture.http.sent().size(), c.requests);
    EXPECT_EQ(fixture.users.uidOf("alice@dom1"), c.uid);
    const auto stored = fixture.store.readDocument("CACHE");
    EXPECT_EQ(stored.value("alice@dom1_uid", ""), c.uid);
    EXPECT_EQ(fixture.users.userIdWithUid("50101"), c.uid == "50101" ? "alice@dom1" : "");
    EXPECT_EQ(stored.value("50101", ""), c.uid == "50101" ? "alice@dom1" : "");
    if (!c.uid.empty()) {
      EXPECT_EQ(fixture.users.userIdWithUid(c.uid), "alice@dom1");
      EXPECT_EQ(stored.value(c.uid, ""), "alice@dom1");
    }
    const bool forgotten = c.uid.empty();
    EXPECT_EQ(fixture.forgotten,
              forgotten ? std::vector<std::string>{"alice@dom1"} : std::vector<std::string>{});
    // Forgotten whole, or the verifier and the sign-in record kept whole.
    EXPECT_EQ(fixture.users.verifierOf("alice").empty(), forgotten);
    EXPECT_EQ(stored.contains("alice"), !forgotten);
    EXPECT_EQ(fixture.store.readDocument("OFFLINE_SIGN_IN").contains("alice"), !forgotten);
    EXPECT_EQ(fixture.users.confirmedAt("alice@dom1").value_or(0), c.confirmed);
    EXPECT_EQ(fixture.store.readDocument("RECORD_CONFIRMATIONS").value("alice@dom1", 0),
              c.confirmed);
    const auto record = fixture.lookups.lookupAtOnce(LookupRequest::byName("alice"));
    EXPECT_EQ(record.has_value(), !forgotten);
    if (record) {
      EXPECT_EQ((*record)["gid"], 40000);
    }
  }
}

// A cached user is answered at once, whatever the backend does; a record that is due is
// refreshed behind the answer, once however often it is asked for, and at most a few at a time.
TEST(UserLookupTest, DueRecordsAreRefreshedInTheBackgroundOnePerUserAFewAtATime) {
  Lookups fixture;
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  const auto hang = [&]() -> HTTPResponse {
    ++waiting;
    released.wait();
    return FakeHttpExchange::respond(404, "")();
  };
  constexpr int kUsers = 6;
  for (int i = 0; i < kUsers; ++i) {
    const auto userId = "user" + std::to_string(i) + "@dom1";
    fixture.users.learn(fixture.users.ticket(), userId, std::to_string(50201 + i), 0);
    fixture.http.answer("/api/v1/users/userId/user" + std::to_string(i) + "%40dom1", hang);
  }
  fixture.users.learn(fixture.users.ticket(), "user0@dom1", "50201", fixture.now - 10);
  fixture.now += 5400;

  // Confirmed 5410 s ago: due; the others were confirmed at the epoch.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kUsers; ++i) {
      const auto record = fixture.lookups.lookupAtOnce(
          LookupRequest{LookupRequest::Key::Uid, std::to_string(50201 + i)});
      ASSERT_TRUE(record.has_value());
    }
  }
  while (waiting < static_cast<int>(UserLookup::kRefreshesAtOnce)) {
    std::this_thread::yield();
  }
  EXPECT_EQ(fixture.http.sent().size(), UserLookup::kRefreshesAtOnce);
  release.set_value();
  fixture.lookups.waitForRefreshes();
  EXPECT_EQ(fixture.http.sent().size(), static_cast<std::size_t>(kUsers));
  EXPECT_EQ(fixture.forgotten.size(), static_cast<std::size_t>(kUsers));

  // Confirmed within the setting: not asked about.
  fixture.cacheAlice(fixture.now - 5400);
  ASSERT_TRUE(fixture.lookups.lookupAtOnce(LookupRequest::byName("alice")).has_value());
  fixture.lookups.waitForRefreshes();
  EXPECT_EQ(fixture.http.sent().size(), static_cast<std::size_t>(kUsers));
}

// With "USER_CACHE_SECONDS" 0 every look-up asks the backend first; the cache answers for a user
// it knows only when the backend cannot be reached.
TEST(UserLookupTest, AskingFirstOnEveryLookUp) {
  Lookups fixture;
  fixture.settings.setSetting("USER_CACHE_SECONDS", 0);
  fixture.cacheAlice(fixture.now);
  EXPECT_FALSE(fixture.lookups.lookupAtOnce(LookupRequest::byName("alice")).has_value());
  EXPECT_EQ(fixture.lookups.lookupAtOnce(LookupRequest::byName("dom1")),
            (json{{"domain", "dom1"}, {"gid", 40000}}));

  fixture.http.answer(kAliceTarget, FakeHttpExchange::fail(TimeoutFailure("connect")));
  fixture.http.answer("/api/v1/users/uid/50101", FakeHttpExchange::respond(503, ""));
  EXPECT_EQ(fixture.uid("alice"), 50101);
  EXPECT_EQ(fixture.lookups.lookup(LookupRequest{LookupRequest::Key::Uid, "50101"})["userId"],
            "alice@dom1");
  EXPECT_EQ(fixture.http.sent().size(), 2u);

  fixture.http.answer(kAliceTarget,
                      FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50303).dump()));
  EXPECT_EQ(fixture.uid("alice"), 50303);
  fixture.http.answer(kAliceTarget, FakeHttpExchange::respond(404, ""));
  EXPECT_THROW(fixture.lookups.lookup(LookupRequest::byName("alice")), UserNotFound);
  EXPECT_EQ(fixture.forgotten, std::vector<std::string>{"alice@dom1"});
}

// A look-up whose record is on its way back from the backend when the machine leaves the domain
// still answers its caller, but keeps nothing.
TEST(UserLookupTest, ARecordArrivingAfterALeaveIsNotKept) {
  Lookups fixture;
  std::promise<void> asked;
  std::promise<void> release;
  const auto released = release.get_future().share();
  fixture.http.answer(kAliceTarget, [&] {
    asked.set_value();
    released.wait();
    return FakeHttpExchange::respond(200, backendRecord("alice@dom1", 50123).dump())();
  });
  auto lookup = std::async(std::launch::async, [&] { return fixture.uid("alice"); });
  asked.get_future().wait();
  fixture.users.forgetAll({});
  release.set_value();
  EXPECT_EQ(lookup.get(), 50123);
  EXPECT_EQ(fixture.users.uidOf("alice@dom1"), "");
  EXPECT_TRUE(fixture.store.readDocument("CACHE").is_null());
  EXPECT_FALSE(fixture.users.confirmedAt("alice@dom1").has_value());
}

} // namespace
} // namespace quorvex::agent
