#include "../fake_http_exchange.h"
#include "../memory_store.h"
#include "core/exchange_failures.h"
#include "core/settings.h"
#include "host_root.h"
#include "membership/join_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zeb_test::FakeHttpExchange;
using zeb_test::MemoryStore;
using zeb_test::readFile;

constexpr const char* kJoinTarget = "/api/v1/join/computer";

json computer(const char* id, const char* group) {
  return {{"getComputer", {{"id", id}, {"policyGroup", {{"id", group}}}}}};
}

// A join manager on a temporary host, with the backend answering from a table and the settings
// and the store in memory.
class JoinTest : public zeb_test::HostRoot {
protected:
  JoinManager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<JoinManager>(JoinManager::Dependencies{
          settings_,
          [this](const std::string& key, const json& value) {
            if (refuseSaving_) {
              throw std::runtime_error("cannot write the configuration");
            }
            settings_.setSetting(key, value);
          },
          [this](const std::string& key, const json& value) {
            settings_.setSetting(key, value);
            if (refuseSaving_) {
              throw std::runtime_error("cannot write the configuration");
            }
          },
          exchange_,
          store_,
          host(),
          [this](DocumentChanges membership) -> std::optional<std::string> {
            ++forgotten_;
            try {
              store_.apply(membership);
            } catch (const std::exception& e) {
              return std::string(e.what());
            }
            return std::nullopt;
          },
          [this] { called_.push_back("connect the link"); },
          [this](const JoinRequest& request) { called_.push_back("join " + request.domain); },
          [] { return std::string("machine-1"); },
      });
    }
    return *manager_;
  }

public:
  SettingsSnapshot settings_{json{{"BACKEND_SERVER_IP", "backend.test"},
                                  {"BACKEND_SERVER_PORT", "8080"},
                                  {"BACKEND_TLS", false},
                                  {"AUTO_JOIN", false}}};
  FakeHttpExchange exchange_;
  MemoryStore store_;
  bool refuseSaving_ = false;
  int forgotten_ = 0;
  // What the manager asked of the rest of the agent, in order.
  std::vector<std::string> called_;
  std::unique_ptr<JoinManager> manager_;
};

// Each way a join can end: accepted, refused by the backend, or failed after the backend
// accepted, in which case the machine is left as it was.
struct JoinCase {
  const char* name;
  const char* domain;
  FakeHttpExchange::Answer answer;
  std::function<void(JoinTest&)> arrange;
  const char* failure; // nullptr: the join succeeds
};

const JoinCase kJoinCases[] = {
    {"accepted", "corp", FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()),
     [](JoinTest&) {}, nullptr},
    {"invalid_domain", "corp;reboot", FakeHttpExchange::respond(200, "{}"), [](JoinTest&) {},
     "invalid domain name"},
    {"wrong_credentials", "corp", FakeHttpExchange::respond(401, ""), [](JoinTest&) {},
     "Unauthorized"},
    {"no_computer", "corp", FakeHttpExchange::respond(200, R"({"getComputer":null})"),
     [](JoinTest&) {}, "Join Failed. Please check ID and Password."},
    {"backend_unreachable", "corp", FakeHttpExchange::fail(ConnectionFailure("Connection refused")),
     [](JoinTest&) {}, "Connection refused"},
    {"host_file_cannot_be_written", "corp",
     FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()),
     [](JoinTest& t) { t.blockPolkitFolder(); }, HostConfiguration::kPolkitConf},
    {"domain_cannot_be_saved", "corp",
     FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()),
     [](JoinTest& t) { t.refuseSaving_ = true; }, "cannot write the configuration"},
};

// Named in test listings by its case.
void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.name;
}

class JoinOutcome : public JoinTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinOutcome, JoinIsWholeOrNothing) {
  const auto& c = GetParam();
  exchange_.answer(kJoinTarget, c.answer);
  c.arrange(*this);
  const auto before = files();

  std::string failure;
  try {
    manager().join(c.domain, "admin", "secret");
  } catch (const std::exception& e) {
    failure = e.what();
  }

  if (c.failure == nullptr) {
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(manager().isJoined());
    EXPECT_EQ(settings_.getSetting("DOMAIN"), "corp");
    // The tokens alone; the time of the join is a document of its own.
    EXPECT_EQ(store_.readDocument("JOIN_TOKENS"),
              (json{{"JOIN_TOKEN", "c-1"}, {"JOIN_GROUP_TOKEN", "g-1"}}));
    EXPECT_TRUE(store_.readDocument("JOINED_SINCE").is_number_integer());
    EXPECT_EQ(manager().joinedSince(), store_.readDocument("JOINED_SINCE").get<std::int64_t>());
    EXPECT_EQ(readFile(at(HostConfiguration::kSssdConf)), HostConfiguration::sssdText("corp"));
    EXPECT_TRUE(host().hasGroupEntry("corp"));
    EXPECT_EQ(called_, std::vector<std::string>{"connect the link"});
  } else {
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_FALSE(manager().isJoined());
    EXPECT_EQ(settings_.getSetting("DOMAIN"), nullptr);
    EXPECT_TRUE(store_.readDocument("JOIN_TOKENS").is_null());
    EXPECT_TRUE(store_.readDocument("JOINED_SINCE").is_null());
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(called_.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, JoinOutcome, ::testing::ValuesIn(kJoinCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(JoinTest, TheBackendIsAskedWithTheCredentialsAndThisMachine) {
  exchange_.answer(kJoinTarget, FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()));
  manager().join("corp", "admin", "secret");
  ASSERT_EQ(exchange_.targets(), std::vector<std::string>{kJoinTarget});
  const auto sent = exchange_.sent().front();
  EXPECT_EQ(sent.host, "backend.test");
  EXPECT_FALSE(sent.tls);
  const auto body = json::parse(sent.request.body());
  EXPECT_EQ(body["id"], "admin");
  EXPECT_EQ(body["password"], "secret");
  EXPECT_EQ(body["postComputer"]["systemUuid"], "machine-1");
}

TEST_F(JoinTest, LeavingForgetsTheDomainAndItsUsers) {
  exchange_.answer(kJoinTarget, FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()));
  manager().join("corp", "admin", "secret");
  manager().disjoin();
  EXPECT_FALSE(manager().isJoined());
  EXPECT_EQ(settings_.getSetting("DOMAIN"), "");
  EXPECT_TRUE(store_.readDocument("JOIN_TOKENS").is_null());
  EXPECT_TRUE(store_.readDocument("JOINED_SINCE").is_null());
  EXPECT_EQ(forgotten_, 1);
  EXPECT_FALSE(fs::exists(at(HostConfiguration::kSssdConf)));
}

// A leave takes effect at once, whatever the store or the configuration file says, and every
// step is taken whatever the one before it did.
TEST_F(JoinTest, ALeaveGoesOnThroughEveryStepWhateverFails) {
  struct Case {
    const char* name;
    bool storeFails;
    bool configurationFails;
  };
  for (const auto& c : std::vector<Case>{{"the store cannot be written", true, false},
                                         {"the configuration cannot be written", false, true},
                                         {"neither can be written", true, true}}) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    forgotten_ = 0;
    refuseSaving_ = false;
    store_.failWrites(std::nullopt);
    exchange_.answer(kJoinTarget, FakeHttpExchange::respond(200, computer("c-1", "g-1").dump()));
    manager().join("corp", "admin", "secret");

    store_.failWrites(c.storeFails ? std::optional<std::string>("disk full") : std::nullopt);
    refuseSaving_ = c.configurationFails;
    EXPECT_NO_THROW(manager().disjoin());
    EXPECT_FALSE(manager().isJoined());
    EXPECT_EQ(manager().getJoinToken(), "");
    EXPECT_EQ(forgotten_, 1);
    EXPECT_EQ(settings_.getSetting("DOMAIN"), "");
    EXPECT_FALSE(fs::exists(at(HostConfiguration::kSssdConf)));
    EXPECT_EQ(store_.readDocument("JOIN_TOKENS").is_null(), !c.storeFails);
  }
}

// A machine stopped during a leave, after the store and before the configuration, names a domain
// with no membership in the store: its next start finishes the leave.
TEST_F(JoinTest, AStartFinishesALeaveCutShort) {
  settings_.setSetting("DOMAIN", "corp");
  host().configureSssd("corp");
  manager().onStart();
  EXPECT_EQ(settings_.getSetting("DOMAIN"), "");
  EXPECT_EQ(forgotten_, 1);
  EXPECT_FALSE(fs::exists(at(HostConfiguration::kSssdConf)));
  EXPECT_TRUE(called_.empty());
}

// A store written when the time of the join was kept inside "JOIN_TOKENS" is read as it was meant
// and rewritten with the tokens alone, the time in its own document.
TEST_F(JoinTest, TheTimeOfAnEarlierJoinMovesOutOfTheTokens) {
  store_.writeDocument(
      "JOIN_TOKENS", {{"JOIN_TOKEN", "c-1"}, {"JOIN_GROUP_TOKEN", "g-1"}, {"JOINED_SINCE", 1700}});
  settings_.setSetting("DOMAIN", "corp");
  EXPECT_TRUE(manager().isJoined());
  EXPECT_EQ(manager().getJoinToken(), "c-1");
  EXPECT_EQ(manager().joinedSince(), 1700);
  EXPECT_EQ(store_.readDocument("JOIN_TOKENS"),
            (json{{"JOIN_TOKEN", "c-1"}, {"JOIN_GROUP_TOKEN", "g-1"}}));
  EXPECT_EQ(store_.readDocument("JOINED_SINCE"), 1700);
}

} // namespace
} // namespace quorvex::agent
