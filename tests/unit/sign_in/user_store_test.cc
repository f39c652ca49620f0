// The one store of what the agent keeps about domain users: the documents of an earlier version
// are read and written back as they were; every change takes effect in memory at once and reaches
// the store whole (each of its documents, or none) in one transaction, however the store fails
// meanwhile; and the barrier of leaves and revocations holds inside it.
#include "../memory_store.h"
#include "core/retrying_store.h"
#include "core/settings.h"
#include "core/store_health.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/password_verifier.h"
#include "sign_in/user_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

using nlohmann::json;

constexpr const char* kFull = "database statement failed: database or disk is full";

// The documents as the current version keeps them for alice (signed in as "alice" and as
// "alice@dom1", looked up, one failed offline attempt) and bob (looked up only), with members
// of forms no version writes, which are kept as they are.
const json kCache = {{"alice", "$y$j9T$salt$hash"},   {"alice@dom1", "$y$j9T$salt2$hash2"},
                     {"alice@dom1_uid", "50101"},     {"50101", "alice@dom1"},
                     {"bob@dom1_uid", "50102"},       {"50102", "bob@dom1"},
                     {"carol@dom1_uid", "not-a-uid"}, {"odd", "text"}};
// As read back from the store's text (where counts are unsigned).
const json kOffline = json::parse(
    R"({"alice":{"failures":1,"lastFailure":900,"verifierSince":800},
        "alice@dom1":{"failures":0,"lastFailure":0}})");
const json kConfirmations = json::parse(R"({"alice@dom1":850,"bob@dom1":860})");

// A memory store holding those documents, behind the daemon's retrying store, and the user store
// read from it.
class Stored {
public:
  struct Seeded : zeb_test::MemoryStore {
    Seeded() {
      writeDocument("CACHE", kCache);
      writeDocument("OFFLINE_SIGN_IN", kOffline);
      writeDocument("RECORD_CONFIRMATIONS", kConfirmations);
    }
  };

  json document(const char* name) { return backing.readDocument(name); }

  SettingsSnapshot settings{json{{"DOMAIN", "dom1"}}};
  Seeded backing;
  StoreHealth health;
  RetryingStore store{backing, health, [] { return 1; }};
  UserStore users{store, settings};
};

TEST(UserStoreTest, TheDocumentsOfAnEarlierVersionAreReadAndWrittenBackAsTheyWere) {
  Stored stored;
  auto& users = stored.users;
  EXPECT_EQ(users.uidOf("alice@dom1"), "50101");
  EXPECT_EQ(users.userIdWithUid("50102"), "bob@dom1");
  EXPECT_EQ(users.verifierOf("alice"), "$y$j9T$salt$hash");
  EXPECT_EQ(users.offlineRecordOf("alice").failures, 1u);
  EXPECT_EQ(users.confirmedAt("bob@dom1"), 860);
  EXPECT_EQ(users.verifierCount(), 2u);

  // A change of bob rewrites the documents it touches, every other member as it was.
  ASSERT_TRUE(users.learn(users.ticket(), "bob@dom1", "50102", 870).made);
  EXPECT_EQ(stored.document("CACHE"), kCache);
  auto confirmations = kConfirmations;
  confirmations["bob@dom1"] = 870;
  EXPECT_EQ(stored.document("RECORD_CONFIRMATIONS"), confirmations);
  EXPECT_EQ(stored.document("OFFLINE_SIGN_IN"), kOffline);

  // Listed once per user, with the user's own uid only: never a member that is no uid, and
  // never a verifier.
  const auto listed = users.list(OfflineSignInPolicy{}, 1000);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].userId, "alice@dom1");
  EXPECT_EQ(listed[0].uid, 50101u);
  EXPECT_TRUE(listed[0].verifier);
  EXPECT_EQ(listed[0].verifierSince, 800);
  EXPECT_EQ(listed[0].failures, 1u);
  EXPECT_EQ(listed[1].userId, "bob@dom1");
  EXPECT_FALSE(listed[1].verifier);
}

// Each change while the store cannot be written: answered from memory at once, nothing of it in
// the store (not one of its documents), and all of it there once the store is written again.
TEST(UserStoreTest, AChangeTakesEffectAtOnceAndReachesTheStoreWhole) {
  struct Case {
    const char* name;
    std::function<bool(UserStore&)> change;
    // What memory says at once.
    std::function<bool(const UserStore&)> inMemory;
    // What the store says once written.
    std::function<bool(Stored&)> inStore;
  };
  const std::vector<Case> cases = {
      {"an online sign-in's verifier",
       [](UserStore& u) { return u.keepVerifier(u.ticket(), "bob", "$y$new", 950).made; },
       [](const UserStore& u) { return u.verifierOf("bob") == "$y$new"; },
       [](Stored& s) {
         return s.document("CACHE")["bob"] == "$y$new" &&
                s.document("OFFLINE_SIGN_IN")["bob"]["verifierSince"] == 950;
       }},
      {"a failed offline sign-in",
       [](UserStore& u) { return u.countFailure(u.ticket(), "alice", 960).made; },
       [](const UserStore& u) { return u.offlineRecordOf("alice").failures == 2; },
       [](Stored& s) { return s.document("OFFLINE_SIGN_IN")["alice"]["failures"] == 2; }},
      {"a look-up's new uid",
       [](UserStore& u) { return u.learn(u.ticket(), "bob@dom1", "50202", 970).made; },
       [](const UserStore& u) {
         return u.uidOf("bob@dom1") == "50202" && u.userIdWithUid("50102").empty();
       },
       [](Stored& s) {
         const auto cache = s.document("CACHE");
         return cache["bob@dom1_uid"] == "50202" && cache["50202"] == "bob@dom1" &&
                !cache.contains("50102") && s.document("RECORD_CONFIRMATIONS")["bob@dom1"] == 970;
       }},
      {"a forget", [](UserStore& u) { return u.forget("alice@dom1").known; },
       [](const UserStore& u) {
         return u.uidOf("alice@dom1").empty() && u.verifierOf("alice").empty() &&
                u.verifierOf("alice@dom1").empty() && u.offlineRecordOf("alice").failures == 0;
       },
       [](Stored& s) {
         const auto cache = s.document("CACHE");
         return !cache.contains("alice") && !cache.contains("alice@dom1") &&
                !cache.contains("50101") && cache.contains("50102") &&
                s.document("OFFLINE_SIGN_IN") == json::object() &&
                !s.document("RECORD_CONFIRMATIONS").contains("alice@dom1");
       }},
      {"a leave",
       // Not in the store yet: the failure is told.
       [](UserStore& u) {
         return u.forgetAll({{"JOIN_TOKENS", std::nullopt}}).has_value();
       },
       [](const UserStore& u) { return u.verifierCount() == 0 && u.uidOf("bob@dom1").empty(); },
       [](Stored& s) {
         return s.document("CACHE").is_null() && s.document("OFFLINE_SIGN_IN").is_null() &&
                s.document("RECORD_CONFIRMATIONS").is_null() && s.document("JOIN_TOKENS").is_null();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored stored;
    stored.backing.writeDocument("JOIN_TOKENS", json{{"JOIN_TOKEN", "c-1"}});
    const auto before = json{{"CACHE", stored.document("CACHE")},
                             {"OFFLINE_SIGN_IN", stored.document("OFFLINE_SIGN_IN")},
                             {"RECORD_CONFIRMATIONS", stored.document("RECORD_CONFIRMATIONS")},
                             {"JOIN_TOKENS", stored.document("JOIN_TOKENS")}};
    stored.backing.failWrites(kFull);
    EXPECT_TRUE(c.change(stored.users));
    EXPECT_TRUE(c.inMemory(stored.users));
    for (const auto& [name, document] : before.items()) {
      EXPECT_EQ(stored.document(name.c_str()), document) << name;
    }
    EXPECT_FALSE(stored.store.pending().empty());

    stored.backing.failWrites(std::nullopt);
    EXPECT_TRUE(stored.store.writeKept());
    EXPECT_TRUE(c.inStore(stored));
    // What the store holds is what the next start reads.
    UserStore again(stored.backing, stored.settings);
    EXPECT_TRUE(c.inMemory(again));
  }
}

// Work that took its ticket before a leave, or before its user's revocation, changes nothing;
// another user's revocation does not stop it.
TEST(UserStoreTest, ALeaveOrARevocationSpendsTheTicketsTakenBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(UserStore&)> barrier;
    bool made;
  };
  const std::vector<Case> cases = {
      {"a leave", [](UserStore& u) { u.forgetAll({}); }, false},
      {"the user's revocation", [](UserStore& u) { u.forget("dave@dom1"); }, false},
      {"another user's revocation", [](UserStore& u) { u.forget("bob@dom1"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored stored;
    auto& users = stored.users;
    const auto ticket = users.ticket();
    c.barrier(users);
    const bool made = users.keepVerifier(ticket, "dave", "$y$dave", 990).made;
    EXPECT_EQ(users.learn(ticket, "dave@dom1", "50300", 990).made, made);
    EXPECT_EQ(users.countFailure(ticket, "dave", 991).made, made);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(users.verifierOf("dave").empty(), !c.made);
    EXPECT_EQ(stored.document("CACHE").contains("dave@dom1_uid"), c.made);
    // A ticket taken after the barrier works.
    EXPECT_TRUE(users.keepVerifier(users.ticket(), "dave", "$y$dave2", 992).made);
  }
}

} // namespace
} // namespace quorvex::agent
