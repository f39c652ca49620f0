// The PAM module's four actions against a scripted host: what they ask libpam, the name service
// and the daemon, what they log and what they return, including every way the exchange can fail.
// What a reply maps to, and which uids are a domain's, are the tables of pam_mapping_test; here
// the actions must follow them.
#include "pam/pam_actions.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <security/pam_modules.h>
#include <syslog.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::agent::pam {
namespace {

using nlohmann::json;

// Each test builds a fresh ScriptedHost and adjusts it through a setup lambda or direct field
// writes. It then runs one action against the host and reads back what was recorded: log lines,
// serialised requests, account names looked up and password prompts. The host's Daemon value
// decides whether exchange returns a parsed reply, reports the daemon unreachable or runs a
// raising function, so each failure path is driven by swapping that value. For well-formed
// replies, expected results and lines come from the mapping functions rather than being written
// out. kPassword is the default secret, and every log is searched for it.
const std::string kPassword = "Secret-Passw0rd!";

// How the scripted daemon answers.
struct Daemon {
  // The defaults are a Reply holding a successful status, so a host left untouched hears success
  // from the daemon.
  enum class Kind { Reply, Unreachable, Throws } kind = Kind::Reply;
  std::string reply = R"({"status":true})";
  // Called from inside exchange and expected to throw, which is how the catch paths of the actions
  // are reached.
  std::function<void()> raise; // for Throws
};

Daemon replying(const std::string& text) {
  return {Daemon::Kind::Reply, text, {}};
}
Daemon unreachable() {
  return {Daemon::Kind::Unreachable, {}, {}};
}
template <typename Raise> Daemon throwing(Raise raise) {
  return {Daemon::Kind::Throws, {}, std::function<void()>(raise)};
}

// boost's system_error message begins with the given "reply" text followed by ": ", which the
// expected lines ending in "reply: *" rely on.
void raiseEof() {
  throw boost::system::system_error(boost::asio::error::eof, "reply");
}
// Parsing truncated text makes nlohmann::json throw parse_error before the assignment completes,
// so the variable is never used.
void raiseNotJson() {
  [[maybe_unused]] const json cut = json::parse("{\"status\":tru");
}
// The message carries the password so that the tests can check the actions never copy an
// exception's text into the log unfiltered.
void raiseWithPassword() {
  throw std::runtime_error("failed while sending " + kPassword);
}
// An int derives from no exception class, so only a catch-all handler in the action can stop it.
void raiseUnknown() {
  throw 42;
}

// Fields above the blank line are inputs the tests set before an action runs. Fields below it
// record what the action did and start empty or at zero.
class ScriptedHost : public ModuleHost {
public:
  std::optional<std::string> name = std::string("alice");
  // Points into kPassword's buffer, which lives for the whole program. A test that swaps it must
  // keep its own string alive while the host is used.
  const char* secret = kPassword.c_str();
  // Empty by default, so uidOf answers nullopt and every name counts as an unknown account until
  // domainAccount adds it.
  std::map<std::string, uid_t> accounts;
  Daemon daemon;
  bool logFails = false;

  int passwordAsked = 0;
  std::vector<std::string> looked;
  std::vector<json> requests;
  std::vector<LogLine> lines;

  std::optional<std::string> user() override { return name; }

  const char* password() override {
    ++passwordAsked;
    return secret;
  }

  // Every name asked for is recorded, found or not, so the tests can check that authentication
  // looks nothing up and that sessions pass the name unchanged.
  std::optional<uid_t> uidOf(const std::string& account) override {
    looked.push_back(account);
    const auto found = accounts.find(account);
    return found == accounts.end() ? std::nullopt : std::optional<uid_t>(found->second);
  }

  std::optional<json> exchange(const json& request) override {
    // Serialised as the real client does, so that a request that is not valid JSON text fails
    // here as it would there.
    (void)request.dump();
    // Recorded before the daemon's behaviour is applied, so a request counts as sent even when the
    // exchange then fails or throws.
    requests.push_back(request);
    switch (daemon.kind) {
    case Daemon::Kind::Unreachable:
      return std::nullopt;
    case Daemon::Kind::Throws:
      daemon.raise();
      break;
    case Daemon::Kind::Reply:
      break;
    }
    // For a Throws daemon whose function returns normally, this parses the empty reply text and
    // throws parse_error instead.
    return json::parse(daemon.reply);
  }

  void log(int priority, const std::string& text) override {
    // Throwing before the line is stored means a failing syslog leaves lines empty.
    if (logFails) {
      throw std::runtime_error("syslog is gone");
    }
    lines.push_back({priority, text});
  }

  // Joined into one string so a single find can prove that no line contains the password.
  std::string allLines() const {
    std::string text;
    for (const auto& line : lines) {
      text += line.text + "\n";
    }
    return text;
  }
};

LogLine debug(const std::string& text) {
  return {LOG_DEBUG, text};
}
LogLine crit(const std::string& text) {
  return {LOG_CRIT, text};
}

// Renders each line as its numeric priority and text, only for the failure message when the counts
// differ.
std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> result;
  for (const auto& line : lines) {
    result.push_back(std::to_string(line.priority) + " " + line.text);
  }
  return result;
}

// Compares lines exactly, except that an expected text ending in "*" only has to begin the
// actual text (the description of a failure is the system's own wording).
void expectLines(const std::vector<LogLine>& actual, const std::vector<LogLine>& expected) {
  // ASSERT here returns from this helper only, so the line-by-line checks are skipped when the
  // counts differ, while the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(texts(actual));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].priority, expected[i].priority) << actual[i].text;
    const auto& want = expected[i].text;
    if (!want.empty() && want.back() == '*') {
      // A rfind starting at position 0 that returns 0 is a starts-with test. For "login request
      // failed for [alice] : *", the star is dropped and the actual text need only begin with that
      // prefix.
      EXPECT_EQ(actual[i].text.rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i].text;
    } else {
      EXPECT_EQ(actual[i].text, want);
    }
  }
}

// A failure before the request is built must leave no request. Failures of the exchange must still
// show exactly the one request that was sent.
TEST(PamActions, Authenticate) {
  const auto obtained = debug("username [alice] obtained");
  struct Case {
    std::string name;
    std::function<void(ScriptedHost&)> setup;
    int result;
    bool sent;
    std::vector<LogLine> lines;
  };
  // The password case throws a message containing the secret; the expected line still ends in "*",
  // and the check below proves the secret was kept out.
  const std::vector<Case> cases = {
      {"no user name",
       [](ScriptedHost& h) { h.name.reset(); },
       PAM_SYSTEM_ERR,
       false,
       {debug("pam_get_user failed")}},
      {"no password",
       [](ScriptedHost& h) { h.secret = nullptr; },
       PAM_AUTHTOK_ERR,
       false,
       {obtained, crit("pam_get_authtok failed for [alice]")}},
      {"daemon not running",
       [](ScriptedHost& h) { h.daemon = unreachable(); },
       PAM_SERVICE_ERR,
       true,
       {obtained, crit("booct client connect failed for [alice]")}},
      {"connection closed before the reply",
       [](ScriptedHost& h) { h.daemon = throwing(raiseEof); },
       PAM_SERVICE_ERR,
       true,
       {obtained, crit("login request failed for [alice] : reply: *")}},
      {"reply not JSON",
       [](ScriptedHost& h) { h.daemon = throwing(raiseNotJson); },
       PAM_SERVICE_ERR,
       true,
       {obtained, crit("login request failed for [alice] : *")}},
      {"failure quoting the password",
       [](ScriptedHost& h) { h.daemon = throwing(raiseWithPassword); },
       PAM_SERVICE_ERR,
       true,
       {obtained, crit("login request failed for [alice] : *")}},
      {"failure of an unknown kind",
       [](ScriptedHost& h) { h.daemon = throwing(raiseUnknown); },
       PAM_SERVICE_ERR,
       true,
       {obtained, crit("login request failed for [alice] : *")}},
      {"syslog failing", [](ScriptedHost& h) { h.logFails = true; }, PAM_SERVICE_ERR, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    c.setup(host);
    EXPECT_EQ(authenticate(host), c.result);
    expectLines(host.lines, c.lines);
    // Applied to every case, including the one whose exception quotes the password.
    EXPECT_EQ(host.allLines().find(kPassword), std::string::npos) << host.allLines();
    if (c.sent) {
      ASSERT_EQ(host.requests.size(), 1u);
      // nlohmann::json keeps object keys sorted, so the dump order is password, type, username
      // whatever order the action built them in.
      EXPECT_EQ(host.requests[0].dump(),
                R"({"password":")" + kPassword + R"(","type":"Login","username":"alice"})");
    } else {
      EXPECT_TRUE(host.requests.empty());
    }
    EXPECT_TRUE(host.looked.empty()) << "authentication needs no account look-up";
  }
}

// Replies of every kind the mapping tells apart; what each maps to is the mapping's table.
TEST(PamActions, AuthenticateReportsTheReplyAsMapped) {
  // The last two replies lack a description, or lack a status entirely, to exercise the mapping's
  // fallbacks through the action.
  const std::vector<std::string> replies = {
      R"({"status":true})",
      R"({"status":false,"status_description":"{\"error\":\"invalid_grant\"}"})",
      R"({"status":false,"status_description":"networkDisconnected"})",
      R"({"status":false,"status_description":"exceedMaxLoginCount"})",
      R"({"status":false})",
      R"({"ok":true})",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    ScriptedHost host;
    host.daemon = replying(reply);
    // The expected result is computed from the same mapping the action is meant to use, so a
    // change to the mapping's table needs no change here.
    const auto mapped = loginOutcome(json::parse(reply), "alice");
    EXPECT_EQ(authenticate(host), mapped.result);
    std::vector<LogLine> expected = {debug("username [alice] obtained")};
    expected.insert(expected.end(), mapped.lines.begin(), mapped.lines.end());
    expectLines(host.lines, expected);
    EXPECT_EQ(host.allLines().find(kPassword), std::string::npos) << host.allLines();
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].dump(),
              R"({"password":")" + kPassword + R"(","type":"Login","username":"alice"})");
    EXPECT_TRUE(host.looked.empty()) << "authentication needs no account look-up";
  }
}

TEST(PamActions, AuthenticateAsksForNoPasswordWithoutAUser) {
  ScriptedHost host;
  host.name.reset();
  // The result is ignored; only the absence of a password prompt is checked.
  authenticate(host);
  EXPECT_EQ(host.passwordAsked, 0);
}

TEST(PamActions, UnencodablePasswordIsAServiceErrorThatQuotesNothing) {
  // Text that is not UTF-8 cannot travel as JSON; the JSON library's message would quote a byte
  // of it.
  const std::string password = "p\xe9nible";
  ScriptedHost host;
  host.secret = password.c_str();
  // nlohmann::json's dump rejects invalid UTF-8 by throwing, so this failure arises inside
  // exchange, as it would in the real client.
  EXPECT_EQ(authenticate(host), PAM_SERVICE_ERR);
  expectLines(host.lines,
              {debug("username [alice] obtained"), crit("login request failed for [alice] : *")});
  // The library's message names the bad byte in hex form, so finding that text here would mean the
  // message was logged verbatim.
  EXPECT_EQ(host.allLines().find("0xE9"), std::string::npos) << host.allLines();
  EXPECT_EQ(host.allLines().find(password), std::string::npos);
}

TEST(PamActions, SetCredentialsAlwaysSucceeds) {
  ScriptedHost host;
  EXPECT_EQ(setCredentials(host), PAM_SUCCESS);
  expectLines(host.lines, {debug("pam_sm_setcred called")});
  // The second call shows that a throwing log does not change the result or escape the action.
  host.logFails = true;
  EXPECT_EQ(setCredentials(host), PAM_SUCCESS);
  EXPECT_TRUE(host.requests.empty());
}

struct SessionCase {
  std::string name;
  std::function<void(ScriptedHost&)> setup;
  int result;
  bool sent;
  std::vector<LogLine> tail; // the lines after "called" and "username [..] obtained"
};

// The tests treat 50101 as a domain uid and 1000 as a local one, as their expected requests show.
void domainAccount(ScriptedHost& h, uid_t uid = 50101) {
  h.accounts["alice"] = uid;
}

void runSessionCases(const std::vector<SessionCase>& cases, int (*action)(ModuleHost&),
                     const std::string& entry, const std::string& phase,
                     const std::string& requestType) {
  for (const auto& c : cases) {
    SCOPED_TRACE(entry + ": " + c.name);
    ScriptedHost host;
    c.setup(host);
    EXPECT_EQ(action(host), c.result);
    std::vector<LogLine> expected = {debug(entry + " called")};
    // The name line appears only when the setup left a user name, since without one the action
    // stops before logging it.
    if (host.name) {
      expected.push_back(debug(phase + " session : username [" + *host.name + "] obtained"));
    }
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expectLines(host.lines, expected);
    if (c.sent) {
      ASSERT_EQ(host.requests.size(), 1u);
      // Session requests carry only their type; no user name or password goes to the daemon.
      EXPECT_EQ(host.requests[0].dump(), R"({"type":")" + requestType + R"("})");
    } else {
      EXPECT_TRUE(host.requests.empty());
    }
    EXPECT_EQ(host.passwordAsked, 0);
  }
}

TEST(PamActions, OpenSession) {
  // Local and unknown accounts succeed without any request, even with the daemon down, so the uid
  // must be checked before the daemon is contacted.
  const std::vector<SessionCase> cases = {
      {"local account", [](ScriptedHost& h) { domainAccount(h, 1000); }, PAM_SUCCESS, false, {}},
      {"unknown account", [](ScriptedHost&) {}, PAM_SUCCESS, false, {}},
      {"local account, daemon not running",
       [](ScriptedHost& h) {
         domainAccount(h, 1000);
         h.daemon = unreachable();
       },
       PAM_SUCCESS,
       false,
       {}},
      {"daemon not running",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = unreachable();
       },
       PAM_SYSTEM_ERR,
       true,
       {crit("boost client connect returned FALSE")}},
      {"connection closed before the reply",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = throwing(raiseEof);
       },
       PAM_SYSTEM_ERR,
       true,
       {crit("OpenSession request failed : reply: *")}},
      {"unknown failure",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = throwing(raiseUnknown);
       },
       PAM_SYSTEM_ERR,
       true,
       {crit("OpenSession request failed : *")}},
      {"no user name",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.name.reset();
       },
       PAM_SYSTEM_ERR,
       false,
       {crit("pam_get_user failed")}},
  };
  runSessionCases(cases, openSession, "pam_sm_open_session", "open", "OpenSession");
}

TEST(PamActions, CloseSessionNeverFails) {
  // Every case expects PAM_SUCCESS; failures only show up in the log. A missing user name is
  // logged here at debug, where opening a session logs it at crit.
  const std::vector<SessionCase> cases = {
      {"local account", [](ScriptedHost& h) { domainAccount(h, 1000); }, PAM_SUCCESS, false, {}},
      {"unknown account", [](ScriptedHost&) {}, PAM_SUCCESS, false, {}},
      {"daemon not running",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = unreachable();
       },
       PAM_SUCCESS,
       true,
       {crit("boost client connect returned false")}},
      {"connection closed before the reply",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = throwing(raiseEof);
       },
       PAM_SUCCESS,
       true,
       {crit("logout request failed : reply: *")}},
      {"reply not JSON",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.daemon = throwing(raiseNotJson);
       },
       PAM_SUCCESS,
       true,
       {crit("logout request failed : *")}},
      {"no user name",
       [](ScriptedHost& h) {
         domainAccount(h);
         h.name.reset();
       },
       PAM_SUCCESS,
       false,
       {debug("pam_get_user failed")}},
  };
  runSessionCases(cases, closeSession, "pam_sm_close_session", "close", "Logout");
}

// Only domain accounts reach the daemon; which uids are a domain's is isDomainUid's table
// (pam_mapping_test).
TEST(PamActions, SessionsAskTheDaemonOnlyForDomainUids) {
  // Both actions run on the same host, so a domain uid yields two requests and any other uid
  // yields none. The expected count is taken from isDomainUid.
  const std::vector<uid_t> uids = {0, 1000, 50101, 65534};
  for (const uid_t uid : uids) {
    SCOPED_TRACE(uid);
    ScriptedHost host;
    domainAccount(host, uid);
    EXPECT_EQ(openSession(host), PAM_SUCCESS);
    EXPECT_EQ(closeSession(host), PAM_SUCCESS);
    const std::size_t expected = isDomainUid(uid) ? 2 : 0;
    EXPECT_EQ(host.requests.size(), expected);
  }
}

void expectSessionReportsTheReplyAsMapped(int (*action)(ModuleHost&),
                                          Outcome (*mapping)(const json&), const std::string& entry,
                                          const std::string& phase,
                                          const std::string& requestType) {
  // The empty object and the array check how the mapping treats replies that are not the expected
  // shape, as the action passes them on.
  const std::vector<std::string> replies = {
      R"({"status":true})",
      R"({"status":false})",
      R"({"status":false,"status_description":"no user signed in"})",
      R"({})",
      R"([])",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(entry + ": " + reply);
    ScriptedHost host;
    domainAccount(host);
    host.daemon = replying(reply);
    // Session mappings take only the reply, unlike loginOutcome, which also takes the user name.
    const auto mapped = mapping(json::parse(reply));
    EXPECT_EQ(action(host), mapped.result);
    std::vector<LogLine> expected = {debug(entry + " called"),
                                     debug(phase + " session : username [alice] obtained")};
    expected.insert(expected.end(), mapped.lines.begin(), mapped.lines.end());
    expectLines(host.lines, expected);
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].dump(), R"({"type":")" + requestType + R"("})");
    EXPECT_EQ(host.passwordAsked, 0);
  }
}

TEST(PamActions, SessionsReportTheReplyAsMapped) {
  expectSessionReportsTheReplyAsMapped(openSession, openSessionOutcome, "pam_sm_open_session",
                                       "open", "OpenSession");
  expectSessionReportsTheReplyAsMapped(closeSession, logoutOutcome, "pam_sm_close_session", "close",
                                       "Logout");
}

TEST(PamActions, SessionsLookUpTheNameGiven) {
  ScriptedHost host;
  host.name = "bob@quorvex";
  openSession(host);
  closeSession(host);
  // The name with its "@" suffix is looked up as given, once per action; no account is set up, so
  // both actions see an unknown account.
  EXPECT_EQ(host.looked, (std::vector<std::string>{"bob@quorvex", "bob@quorvex"}));
}

TEST(PamActions, NoActionLetsAFailingSyslogThrough) {
  ScriptedHost host;
  domainAccount(host);
  // With a domain account and every log throwing, each action must still return its own code; an
  // escaping exception would fail the test itself.
  host.logFails = true;
  EXPECT_EQ(authenticate(host), PAM_SERVICE_ERR);
  EXPECT_EQ(openSession(host), PAM_SYSTEM_ERR);
  EXPECT_EQ(closeSession(host), PAM_SUCCESS);
  EXPECT_EQ(setCredentials(host), PAM_SUCCESS);
}

} // namespace
} // namespace quorvex::agent::pam
