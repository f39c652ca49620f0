// The sign-in decisions of the login manager, with the identity server and the backend played by
// a table of answers and the store held in memory: which failures send a sign-in to the offline
// cache, which end it, and the text each one replies with.
#include "../fake_http_exchange.h"
#include "../memory_store.h"
#include "core/exchange_failures.h"
#include "core/settings.h"
#include "server/service_handlers.h"
#include "sign_in/login_impl.h"
#include "sign_in/login_manager.h"
#include "sign_in/password_verifier.h"
#include "sign_in/session_manager.h"
#include "sign_in/user_lookup.h"
#include "sign_in/user_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

using nlohmann::json;
using zeb_test::FakeHttpExchange;
using zeb_test::MemoryStore;

const std::string kTokenTarget = "/auth/realms/korvel/protocol/openid-connect/token";
const std::string kBackendSignIn = "/api/v1/auth";
const std::string kInvalidGrant =
    R"({"error":"invalid_grant","error_description":"Invalid user credentials"})";

const FakeHttpExchange::Answer kIdentityToken =
    FakeHttpExchange::respond(200, R"({"access_token":"id-token"})");
const FakeHttpExchange::Answer kBackendTokens =
    FakeHttpExchange::respond(200, R"({"access_token":"access","refresh_token":"refresh"})");

// A login manager beside a fake identity server and backend, with "alice" known to the offline
// cache by the password "right".
class SignIn {
public:
  SignIn() { users.keepVerifier(users.ticket(), "alice", PasswordVerifier::make("right"), 1); }

  LoginManager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<LoginManager>(LoginManager::Dependencies{
          settings, exchanges, users, sessions, [this] { return linkUp; },
          [] { return std::string("computer-1"); },
          [this](const LoginRequest& request) { dispatched.push_back(request.toJson()); },
          [](const std::string&) {}, makeVerifier});
    }
    return *manager_;
  }

  // The bearer token of the backend session, as a sign-out sends it.
  std::string accessToken() {
    http.answer("/api/v1/auth/logout", FakeHttpExchange::respond(200, ""));
    sessions.logout();
    return std::string(http.sent().back().request[boost::beast::http::field::authorization]);
  }

  // "ok", or the text the failure reply carries.
  std::string signIn(const std::string& user, const std::string& password) {
    try {
      manager().login(user, password);
      return "ok";
    } catch (const std::exception& e) {
      return failureText(e);
    }
  }

  SettingsSnapshot settings{json{{"DOMAIN", "dom1"},
                                 {"KEYCLOAK_SERVER_IP", "id.example"},
                                 {"KEYCLOAK_SERVER_PORT", "8443"},
                                 {"KEYCLOAK_CLIENT_ID", "zeb-agent"},
                                 {"BACKEND_SERVER_IP", "backend.example"},
                                 {"BACKEND_SERVER_PORT", "443"}}};
  FakeHttpExchange http;
  MemoryStore store;
  UserStore users{store, settings};
  LoginImpl exchanges{settings, http};
  SessionManager sessions{{settings, exchanges, store,
                           [this](const std::string& user) { published.push_back(user); },
                           [](const std::string&) { return std::string("50101"); }}};
  UserLookup lookups{{settings, exchanges, users, [] { return std::string("computer-1"); },
                      [] { return std::set<unsigned long>(); }, [this] { return linkUp; },
                      [](const std::string&) {}, [](const std::string&) {},
                      [] { return std::int64_t{1}; }}};
  // How offline verifiers are made; set before the manager is first used.
  std::function<std::string(const std::string&)> makeVerifier;
  bool linkUp = true;
  // The users published to the rest of the agent, in order.
  std::vector<std::string> published;
  // The sign-ins the manager had repeated, as requests.
  std::vector<json> dispatched;

private:
  // Last: its verifier thread stores into the cache and the records.
  std::unique_ptr<LoginManager> manager_;
};

enum class Session { None, Online, Offline };

TEST(SignInTest, DecisionsAndReplyTexts) {
  struct Case {
    const char* name;
    bool linkUp;
    FakeHttpExchange::Answer identity; // none: the connection is refused
    FakeHttpExchange::Answer backend;
    std::string user;
    std::string password;
    std::string reply;
    Session session;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"online",
       true,
       kIdentityToken,
       kBackendTokens,
       "alice",
       "right",
       "ok",
       Session::Online,
       {kTokenTarget, kBackendSignIn}},
      {"online, a password the cache does not know",
       true,
       kIdentityToken,
       kBackendTokens,
       "alice",
       "new",
       "ok",
       Session::Online,
       {kTokenTarget, kBackendSignIn}},
      {"link down, cached password",
       false,
       kIdentityToken,
       kBackendTokens,
       "alice",
       "right",
       "ok",
       Session::Offline,
       {}},
      {"link down, wrong password",
       false,
       kIdentityToken,
       kBackendTokens,
       "alice",
       "wrong",
       "networkDisconnected",
       Session::None,
       {}},
      {"link down, user never signed in here",
       false,
       kIdentityToken,
       kBackendTokens,
       "bob",
       "right",
       "networkDisconnected",
       Session::None,
       {}},
      {"identity server name does not resolve",
       true,
       FakeHttpExchange::fail(ResolveFailure("id.example", "8443")),
       kBackendTokens,
       "alice",
       "right",
       "ok",
       Session::Offline,
       {kTokenTarget}},
      {"identity server name does not resolve, wrong password",
       true,
       FakeHttpExchange::fail(ResolveFailure("id.example", "8443")),
       kBackendTokens,
       "alice",
       "wrong",
       "networkDisconnected",
       Session::None,
       {kTokenTarget}},
      {"identity server refuses the connection",
       true,
       nullptr,
       kBackendTokens,
       "alice",
       "right",
       "Connection refused",
       Session::None,
       {kTokenTarget}},
      {"identity server silent",
       true,
       FakeHttpExchange::fail(TimeoutFailure("read")),
       kBackendTokens,
       "alice",
       "right",
       "timeout",
       Session::None,
       {kTokenTarget}},
      {"identity server certificate refused",
       true,
       FakeHttpExchange::fail(TlsFailure("certificate verify failed")),
       kBackendTokens,
       "alice",
       "right",
       "certificate verify failed",
       Session::None,
       {kTokenTarget}},
      {"wrong password at the identity server",
       true,
       FakeHttpExchange::respond(401, kInvalidGrant),
       kBackendTokens,
       "alice",
       "right",
       kInvalidGrant,
       Session::None,
       {kTokenTarget}},
      {"account temporarily disabled",
       true,
       FakeHttpExchange::respond(400, R"({"error":"user_temporarily_disabled"})"),
       kBackendTokens,
       "alice",
       "right",
       "exceedMaxLoginCount",
       Session::None,
       {kTokenTarget}},
      {"identity server error page",
       true,
       FakeHttpExchange::respond(502, "<html>down</html>"),
       kBackendTokens,
       "alice",
       "right",
       "<html>down</html>",
       Session::None,
       {kTokenTarget}},
      {"backend refuses the sign-in",
       true,
       kIdentityToken,
       FakeHttpExchange::respond(403, "computer unknown"),
       "alice",
       "right",
       "backend error : computer unknown",
       Session::None,
       {kTokenTarget, kBackendSignIn}},
      {"backend name does not resolve: no offline sign-in",
       true,
       kIdentityToken,
       FakeHttpExchange::fail(ResolveFailure("backend.example", "443")),
       "alice",
       "right",
       "resolve_error",
       Session::None,
       {kTokenTarget, kBackendSignIn}},
      {"backend refuses the connection",
       true,
       kIdentityToken,
       nullptr,
       "alice",
       "right",
       "Connection refused",
       Session::None,
       {kTokenTarget, kBackendSignIn}},
      {"a name that could reach a path",
       true,
       kIdentityToken,
       kBackendTokens,
       "../alice",
       "right",
       "invalid user name",
       Session::None,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn fixture;
    fixture.linkUp = c.linkUp;
    if (c.identity) {
      fixture.http.answer(kTokenTarget, c.identity);
    }
    if (c.backend) {
      fixture.http.answer(kBackendSignIn, c.backend);
    }
    EXPECT_EQ(fixture.signIn(c.user, c.password), c.reply);
    EXPECT_EQ(fixture.http.targets(), c.targets);
    auto& sessions = fixture.sessions;
    switch (c.session) {
    case Session::Online:
      EXPECT_EQ(fixture.published, std::vector<std::string>{c.user});
      EXPECT_EQ(sessions.user(), c.user);
      EXPECT_FALSE(sessions.pendingSignIn().has_value());
      EXPECT_EQ(fixture.accessToken(), "Bearer access");
      break;
    case Session::Offline:
      // Signed in for the sessions, but not published as the online user.
      EXPECT_EQ(fixture.published, std::vector<std::string>{""});
      EXPECT_EQ(sessions.user(), c.user);
      EXPECT_TRUE(sessions.pendingSignIn().has_value());
      break;
    case Session::None:
      EXPECT_TRUE(fixture.published.empty());
      EXPECT_EQ(sessions.user(), "");
      EXPECT_FALSE(sessions.pendingSignIn().has_value());
      // No token: the header carries the scheme alone (a field value keeps no trailing space).
      EXPECT_EQ(fixture.accessToken(), "Bearer");
      break;
    }
  }
}

// The identity token goes to the backend with the computer id; the user's name and password go
// only to the identity server, over TLS.
TEST(SignInTest, WhatEachServerIsSent) {
  SignIn fixture;
  fixture.http.answer(kTokenTarget, kIdentityToken);
  fixture.http.answer(kBackendSignIn, kBackendTokens);
  ASSERT_EQ(fixture.signIn("alice", "p&ss word"), "ok");
  const auto& sent = fixture.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, "id.example");
  EXPECT_TRUE(sent[0].tls);
  EXPECT_EQ(sent[0].request.body(), "client_id=zeb-agent&grant_type=password&username=alice"
                                    "&password=p%26ss%20word");
  EXPECT_EQ(sent[1].host, "backend.example");
  EXPECT_EQ(sent[1].request[boost::beast::http::field::authorization], "Bearer id-token");
  EXPECT_EQ(json::parse(sent[1].request.body()), (json{{"computerId", "computer-1"}}));
  EXPECT_EQ(sent[1].request.body().find("p&ss"), std::string::npos);
}

// After a password change at the identity server, an online sign-in with the new password is
// what the offline cache accepts from then on; the cache keeps a verifier, never the password.
TEST(SignInTest, OnlineSignInLeavesItsPasswordForOfflineUse) {
  SignIn fixture;
  fixture.http.answer(kTokenTarget, kIdentityToken);
  fixture.http.answer(kBackendSignIn, kBackendTokens);
  ASSERT_EQ(fixture.signIn("alice", "changed"), "ok");
  fixture.linkUp = false;
  EXPECT_EQ(fixture.signIn("alice", "changed"), "ok");
  EXPECT_EQ(fixture.signIn("alice", "right"), "networkDisconnected");
  const auto stored = fixture.store.readDocument("CACHE");
  ASSERT_TRUE(stored.contains("alice"));
  EXPECT_EQ(stored["alice"].get<std::string>().rfind('$', 0), 0u);
  EXPECT_EQ(stored.dump().find("changed"), std::string::npos);
}

// A verifier is made after the sign-in's reply. When the machine leaves the domain, or the user is
// revoked, while it is still being made, it is not stored: that password does not sign in offline
// afterwards. Another user's revocation does not stop it.
TEST(SignInTest, ALeaveOrARevocationStopsAVerifierStillBeingMade) {
  struct Case {
    const char* name;
    std::function<void(UserStore&)> barrier;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"the machine leaves the domain", [](UserStore& users) { users.forgetAll({}); }, false},
      {"the user is revoked", [](UserStore& users) { users.forget("alice@dom1"); }, false},
      {"another user is revoked", [](UserStore& users) { users.forget("bob@dom1"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn fixture;
    std::promise<void> making;
    std::promise<void> release;
    const auto released = release.get_future().share();
    fixture.makeVerifier = [&](const std::string& password) {
      making.set_value();
      released.wait();
      return PasswordVerifier::make(password);
    };
    fixture.http.answer(kTokenTarget, kIdentityToken);
    fixture.http.answer(kBackendSignIn, kBackendTokens);
    ASSERT_EQ(fixture.signIn("alice", "new"), "ok");
    making.get_future().wait();
    c.barrier(fixture.users);
    release.set_value();

    fixture.linkUp = false;
    EXPECT_EQ(fixture.signIn("alice", "new"), c.stored ? "ok" : "networkDisconnected");
    const auto cache = fixture.store.readDocument("CACHE");
    EXPECT_EQ(cache.is_object() && cache.contains("alice"), c.stored) << cache;
    const auto records = fixture.store.readDocument("OFFLINE_SIGN_IN");
    EXPECT_EQ(records.is_object() && records.contains("alice"), c.stored) << records;
  }
}

// A store that cannot be written (a full disk): sign-ins and look-ups are answered as before, what
// they learn is kept in memory (an offline sign-in works on it), and the next write of the same
// document after the store recovers stores it.
TEST(SignInTest, WhatAStoreThatCannotBeWrittenLosesAndKeeps) {
  struct Case {
    const char* name;
    // Done while the store fails, and again once it works: the reply expected each time.
    std::function<std::string(SignIn&, int round)> act;
    std::string reply;
    // Whether what the first round learnt is in the store.
    std::function<bool(SignIn&)> stored;
  };
  const auto lookUp = [](SignIn& f, int round) {
    const auto name = round == 0 ? std::string("carol") : std::string("dave");
    f.http.answer(
        "/api/v1/users/userId/" + name + "%40dom1",
        FakeHttpExchange::respond(
            200, json{{"userId", name + "@dom1"}, {"uid", {{"id", 50123 + round}}}}.dump()));
    return std::to_string(f.lookups.lookup(LookupRequest::byName(name))["uid"]["id"].get<int>());
  };
  const std::vector<Case> cases = {
      {"verifier of an online sign-in",
       [](SignIn& f, int round) {
         f.http.answer(kTokenTarget, kIdentityToken);
         f.http.answer(kBackendSignIn, kBackendTokens);
         const auto user = round == 0 ? "carol" : "dave";
         const auto reply = f.signIn(user, "pw");
         f.manager().waitForVerifier(user);
         return reply;
       },
       "ok",
       [](SignIn& f) {
         const auto cache = f.store.readDocument("CACHE");
         return cache.is_object() && cache.contains("carol");
       }},
      {"failed offline sign-in",
       [](SignIn& f, int) {
         f.linkUp = false;
         return f.signIn("alice", "wrong");
       },
       "networkDisconnected",
       [](SignIn& f) {
         const auto records = f.store.readDocument("OFFLINE_SIGN_IN");
         return records.is_object() && records.contains("alice") &&
                records["alice"]["failures"].get<int>() >= 1;
       }},
      {"record and confirmation of a look-up", lookUp, "",
       [](SignIn& f) {
         const auto cache = f.store.readDocument("CACHE");
         const auto confirmations = f.store.readDocument("RECORD_CONFIRMATIONS");
         return cache.is_object() && cache.contains("carol@dom1_uid") &&
                confirmations.is_object() && confirmations.contains("carol@dom1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn fixture;
    fixture.store.failWrites("database statement failed: database or disk is full");
    const auto first = c.act(fixture, 0);
    if (!c.reply.empty()) {
      EXPECT_EQ(first, c.reply);
    }
    EXPECT_FALSE(c.stored(fixture));
    fixture.store.failWrites(std::nullopt);
    c.act(fixture, 1);
    EXPECT_TRUE(c.stored(fixture));
  }
  // Kept in memory meanwhile: the verifier made while the store failed signs in offline.
  SignIn fixture;
  fixture.store.failWrites("database statement failed: database or disk is full");
  fixture.http.answer(kTokenTarget, kIdentityToken);
  fixture.http.answer(kBackendSignIn, kBackendTokens);
  ASSERT_EQ(fixture.signIn("carol", "pw"), "ok");
  fixture.linkUp = false;
  EXPECT_EQ(fixture.signIn("carol", "pw"), "ok");
  EXPECT_FALSE(fixture.store.readDocument("CACHE").contains("carol"));
}

// An offline sign-in is repeated online when the link comes up, until an online one succeeds.
TEST(SignInTest, OfflineSignInIsRepeatedOnlineWhenTheLinkComesUp) {
  SignIn fixture;
  fixture.manager().onNetworkConnected();
  EXPECT_TRUE(fixture.dispatched.empty());

  fixture.linkUp = false;
  ASSERT_EQ(fixture.signIn("alice", "right"), "ok");
  fixture.manager().onNetworkConnected();
  const json repeated = {{"type", "Login"}, {"username", "alice"}, {"password", "right"}};
  EXPECT_EQ(fixture.dispatched, std::vector<json>{repeated});

  // The repeated sign-in, as the Login handler makes it, succeeds: nothing is repeated again.
  fixture.linkUp = true;
  fixture.http.answer(kTokenTarget, kIdentityToken);
  fixture.http.answer(kBackendSignIn, kBackendTokens);
  ASSERT_EQ(fixture.signIn("alice", "right"), "ok");
  fixture.manager().onNetworkConnected();
  EXPECT_EQ(fixture.dispatched.size(), 1u);
  EXPECT_EQ(fixture.published, (std::vector<std::string>{"", "alice"}));
}

} // namespace
} // namespace quorvex::agent
