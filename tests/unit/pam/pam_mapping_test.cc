// The PAM module's mapping of the daemon's replies to PAM results and syslog lines, as tables.
#include "pam/pam_actions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <security/pam_modules.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvex::agent::pam {

// Lets the failure messages show which line differs (found by argument-dependent lookup).
static void PrintTo(const LogLine& line, std::ostream* out) {
  *out << (line.priority == LOG_CRIT    ? "CRIT "
           : line.priority == LOG_DEBUG ? "DEBUG "
                                        : "?? ")
       << line.text;
}

namespace {

using nlohmann::json;

struct ReplyCase {
  std::string reply; // the reply's JSON text
  int result;
  std::vector<LogLine> lines;
};

const LogLine kTrue{LOG_DEBUG, "login request returned TRUE for [alice]"};
const LogLine kFalse{LOG_CRIT, "login request returned FALSE for [alice]"};
const LogLine kMalformed{LOG_CRIT, "login request returned a malformed reply for [alice]"};
const LogLine kOffline{
    LOG_CRIT, R"({"eaten":true,"reason":"networkDisconnected","type":"pam_authenticate"})"};
const LogLine kDisabled{
    LOG_CRIT, R"({"eaten":true,"reason":"exceedMaxLoginCount","type":"pam_authenticate"})"};

void expectTable(const std::vector<ReplyCase>& cases, Outcome (*map)(const json&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto outcome = map(json::parse(c.reply));
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

TEST(PamMapping, LoginReplies) {
  const std::vector<ReplyCase> cases = {
      // Signed in, online or from the cache; a stray description changes nothing.
      {R"({"status":true})", PAM_SUCCESS, {kTrue}},
      {R"({"status":true,"status_description":"networkDisconnected"})", PAM_SUCCESS, {kTrue}},
      // The two fixed failure texts, each with its JSON line.
      {R"({"status":false,"status_description":"networkDisconnected"})",
       PAM_SERVICE_ERR,
       {kFalse, kOffline}},
      {R"({"status":false,"status_description":"exceedMaxLoginCount"})",
       PAM_MAXTRIES,
       {kFalse, kDisabled}},
      // Any other text is a refused sign-in, and only an exact match is one of the fixed texts.
      {R"({"status":false,"status_description":"{\"error\":\"invalid_grant\",\"error_description\":\"Invalid user credentials\"}"})",
       PAM_AUTH_ERR,
       {kFalse}},
      {R"({"status":false,"status_description":"timeout"})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":"resolve_error"})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":"permission denied"})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":""})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":"NetworkDisconnected"})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":"networkDisconnected "})", PAM_AUTH_ERR, {kFalse}},
      {R"({"status":false,"status_description":"exceedMaxLoginCount2"})", PAM_AUTH_ERR, {kFalse}},
      // A refusal without a readable failure text is a broken exchange.
      {R"({"status":false})", PAM_SERVICE_ERR, {kFalse, kMalformed}},
      {R"({"status":false,"status_description":null})", PAM_SERVICE_ERR, {kFalse, kMalformed}},
      {R"({"status":false,"status_description":["networkDisconnected"]})",
       PAM_SERVICE_ERR,
       {kFalse, kMalformed}},
      // Replies without a boolean "status" are broken exchanges, never success.
      {R"({})", PAM_SERVICE_ERR, {kMalformed}},
      {R"({"status":"true"})", PAM_SERVICE_ERR, {kMalformed}},
      {R"({"status":1})", PAM_SERVICE_ERR, {kMalformed}},
      {R"({"status":null})", PAM_SERVICE_ERR, {kMalformed}},
      {R"({"status":{"userId":"alice@quorvex"}})", PAM_SERVICE_ERR, {kMalformed}},
      {R"({"Status":true})", PAM_SERVICE_ERR, {kMalformed}},
      {R"([{"status":true}])", PAM_SERVICE_ERR, {kMalformed}},
      {R"(true)", PAM_SERVICE_ERR, {kMalformed}},
      {R"(null)", PAM_SERVICE_ERR, {kMalformed}},
      {R"("ok")", PAM_SERVICE_ERR, {kMalformed}},
  };
  expectTable(cases, [](const json& reply) { return loginOutcome(reply, "alice"); });
}

TEST(PamMapping, LoginLinesNameTheUserAsGiven) {
  const std::vector<std::string> users = {"bob@quorvex", "", "%s%n", "a b"};
  for (const auto& user : users) {
    const auto outcome =
        loginOutcome(json::parse(R"({"status":false,"status_description":"x"})"), user);
    ASSERT_EQ(outcome.lines.size(), 1u) << user;
    EXPECT_EQ(outcome.lines[0].text, "login request returned FALSE for [" + user + "]");
  }
}

TEST(PamMapping, OpenSessionReplies) {
  const LogLine success{LOG_DEBUG, "pam_sm_open_session returned SUCCESS"};
  const LogLine refused{LOG_CRIT, "OpenSession service returned FALSE"};
  const LogLine malformed{LOG_CRIT, "OpenSession service returned a malformed reply"};
  const std::vector<ReplyCase> cases = {
      {R"({"status":true})", PAM_SUCCESS, {success}},
      {R"({"status":false})", PAM_SERVICE_ERR, {refused}},
      {R"({"status":false,"status_description":"permission denied"})", PAM_SERVICE_ERR, {refused}},
      {R"({})", PAM_SYSTEM_ERR, {malformed}},
      {R"({"status":"false"})", PAM_SYSTEM_ERR, {malformed}},
      {R"({"status":0})", PAM_SYSTEM_ERR, {malformed}},
      {R"([])", PAM_SYSTEM_ERR, {malformed}},
      {R"(false)", PAM_SYSTEM_ERR, {malformed}},
  };
  expectTable(cases, openSessionOutcome);
}

TEST(PamMapping, LogoutRepliesNeverFail) {
  const LogLine success{LOG_DEBUG, "pam_sm_close_session returned SUCCESS"};
  const LogLine refused{LOG_CRIT, "logout request returned FALSE"};
  const LogLine malformed{LOG_CRIT, "logout request returned a malformed reply"};
  const std::vector<ReplyCase> cases = {
      {R"({"status":true})", PAM_SUCCESS, {success}},
      {R"({"status":false,"status_description":"no user signed in"})", PAM_SUCCESS, {refused}},
      {R"({"status":false})", PAM_SUCCESS, {refused}},
      {R"({})", PAM_SUCCESS, {malformed}},
      {R"({"status":"true"})", PAM_SUCCESS, {malformed}},
      {R"("")", PAM_SUCCESS, {malformed}},
  };
  expectTable(cases, logoutOutcome);
}

// The one table of the domain range's edges: the session actions and the system tests rely on
// it and take one account on each side.
TEST(PamMapping, DomainUidRange) {
  const std::vector<std::pair<uid_t, bool>> cases = {
      {0, false},
      {1000, false},
      {49999, false},
      {50000, true},
      {50001, true},
      {50101, true},
      {59999, true},
      {60000, true},
      {60001, false},
      {65534, false},
      {40000, false},
      {100000, false},
      {static_cast<uid_t>(-1), false},
  };
  for (const auto& [uid, domain] : cases) {
    EXPECT_EQ(isDomainUid(uid), domain) << uid;
  }
}

} // namespace
} // namespace quorvex::agent::pam
