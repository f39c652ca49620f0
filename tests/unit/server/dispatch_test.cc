// Dispatch of one request: the envelope check, the handler registry, the request table's rows
// and the request server's answer to raw bytes from a caller (parsing and the root-only request
// types). The registry holds stand-ins that record what they are handed and act on nothing.
#include "core/exchange_failures.h"
#include "local_client/protocol.h"
#include "local_client/requests.h"
#include "server/request_table.h"
#include "server/service.h"
#include "server/service_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace quorvex::agent;
using nlohmann::json;

const char* const kNoTypeReply =
    R"({"status":false,"status_description":"ERROR : does not contain \"type\" in the msg"})";
const char* const kMalformedReply = R"({"status":false,"status_description":"malformed request"})";
const char* const kDeniedReply = R"({"status":false,"status_description":"permission denied"})";

// Replies {"status":true,"by":<its name>,"handled":<the request>}.
class StandIn : public Handler {
public:
  explicit StandIn(std::string name) : name_(std::move(name)) {}
  json operator()(const json& msg) override {
    return {{"status", true}, {"by", name_}, {"handled", msg}};
  }

private:
  std::string name_;
};

// One stand-in per row of the request table, named after its row.
std::vector<std::unique_ptr<Handler>> standIns() {
  std::vector<std::unique_ptr<Handler>> handlers;
  for (const auto& row : requestTable()) {
    handlers.push_back(std::make_unique<StandIn>(std::string(row.name)));
  }
  return handlers;
}

class DispatchTest : public ::testing::Test {
protected:
  // The whole answer to one receive, as the server gives it: at once, or from a worker.
  json completeAnswer(std::string_view bytes, std::optional<uid_t> callerUid) {
    auto routed = answerRequest(registry_, bytes, callerUid);
    return routed.reply ? std::move(*routed.reply) : registry_.handle(routed.request);
  }

  // The description of the failure for a type nobody registered.
  std::string unknownTypeDescription() {
    return registry_.handle(json{{"type", "NoSuchType"}})["status_description"].get<std::string>();
  }

  HandlerMap registry_{standIns()};
};

TEST_F(DispatchTest, MessageWithoutTypeGetsTheNoTypeReply) {
  const std::vector<json> messages = {json::object(), json::array({1, 2}), json("text"), json(),
                                      json{{"Type", "Join"}}};
  for (const auto& message : messages) {
    EXPECT_EQ(registry_.handle(message).dump(), kNoTypeReply) << "message: " << message;
  }
}

TEST_F(DispatchTest, BadTypeValueOrUnknownTypeFailsWithADescription) {
  const std::vector<json> messages = {json{{"type", 5}}, json{{"type", json::array({"Join"})}},
                                      json{{"type", nullptr}}, json{{"type", "NoSuchType"}},
                                      json{{"type", "join"}}};
  for (const auto& message : messages) {
    SCOPED_TRACE(message.dump());
    const json reply = registry_.handle(message);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.value("status", true), false);
    ASSERT_TRUE(reply.contains("status_description"));
    ASSERT_TRUE(reply["status_description"].is_string());
    EXPECT_FALSE(reply["status_description"].get<std::string>().empty());
    EXPECT_NE(reply.dump(), kNoTypeReply);
  }
}

// Each row's handler is the one made for it, and the types the clients send (the modules, zebctl)
// are among those served.
TEST_F(DispatchTest, EveryRequestTypeIsServedByItsOwnHandler) {
  std::set<std::string_view> served;
  for (const auto& type : requestTable()) {
    SCOPED_TRACE(type.name);
    EXPECT_TRUE(served.insert(type.name).second) << "registered twice";
    EXPECT_EQ(findRequestType(type.name), &type);
    const auto reply = registry_.handle(json{{"type", type.name}});
    EXPECT_EQ(reply.value("by", ""), type.name);
  }
  for (const auto type :
       {LoginRequest::kType, LogoutRequest::kType, OpenSessionRequest::kType, LookupRequest::kType,
        JoinRequest::kType, DisjoinRequest::kType, UpdateRequest::kType, InstallRequest::kType,
        StatusRequest::kType, UsersRequest::kType, ForgetRequest::kType}) {
    EXPECT_EQ(served.count(type), 1u) << type;
  }
  // A registry is made with one handler per row, no more, no fewer.
  auto short_ = standIns();
  short_.pop_back();
  EXPECT_THROW(HandlerMap{std::move(short_)}, std::logic_error);
}

TEST_F(DispatchTest, BytesThatAreNotOneJsonValueAreMalformed) {
  const std::string partial = R"({"type":"Lookup","name":"host"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uid_t> callerUid;
  };
  const std::vector<Case> cases = {
      {"open brace", "{", 0},
      {"two values", "{}{}", 0},
      {"value then garbage", R"({"type":"Lookup"} x)", 0},
      {"words", "not json", 1000},
      {"full buffer of letters", std::string(kMaxRequestBytes, 'x'), 1000},
      {"first half of a request", partial.substr(0, partial.size() / 2), 0},
      {"empty", "", 0},
      {"comment", R"(/* c */ {"type":"Lookup"})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completeAnswer(c.bytes, c.callerUid).dump(), kMalformedReply) << c.name;
  }
}

// A type added to the request table is root-only unless it is said otherwise here: every local
// user may resolve names and authenticate, and do nothing else; only the sign-in is held to a
// rate.
TEST_F(DispatchTest, RootOnlyTypesAreAllButLookupAndLogin) {
  std::set<std::string> openToAll;
  std::set<std::string> rateLimited;
  for (const auto& type : requestTable()) {
    const bool rootOnly = type.sender == Sender::Root;
    if (!rootOnly) {
      openToAll.insert(std::string(type.name));
    }
    if (type.rateLimited) {
      rateLimited.insert(std::string(type.name));
    }
  }
  EXPECT_EQ(openToAll, (std::set<std::string>{"Lookup", "Login"}));
  EXPECT_EQ(rateLimited, (std::set<std::string>{"Login"}));
  for (const std::string type : {"join", "Join ", "", "NoSuchType"}) {
    EXPECT_EQ(findRequestType(type), nullptr) << "type '" << type << "'";
  }
}

TEST_F(DispatchTest, RootOnlyRequestIsRefusedToEveryoneButRoot) {
  const std::vector<std::string> requests = {R"({"type":"Join"})",
                                             " {\"type\" : \"Join\", \"extra\": [1]}\n"};
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(1000), std::optional<uid_t>(1),
                                           std::optional<uid_t>(65534), std::optional<uid_t>()}) {
      EXPECT_EQ(completeAnswer(request, uid).dump(), kDeniedReply)
          << "uid " << (uid ? std::to_string(*uid) : "unknown");
    }
    EXPECT_EQ(completeAnswer(request, 0), registry_.handle(json::parse(request)));
  }
}

TEST_F(DispatchTest, RequestsWithoutARootOnlyTypeReachDispatchForAnyCaller) {
  const std::string unknown = unknownTypeDescription();
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no type", "{}", kNoTypeReply},
      {"array holding a request", R"([{"type":"Join"}])", kNoTypeReply},
      {"type in another case", R"({"Type":"Join"})", kNoTypeReply},
      {"unknown type", R"({"type":"NoSuchType"})",
       json{{"status", false}, {"status_description", unknown}}.dump()},
      {"type that is not a string", R"({"type":5})", registry_.handle(json{{"type", 5}}).dump()},
      {"sign-in", R"({"type":"Login","username":"u"})",
       registry_.handle(json{{"type", "Login"}, {"username", "u"}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(completeAnswer(c.bytes, 1000).dump(), c.expected);
    EXPECT_EQ(completeAnswer(c.bytes, std::nullopt).dump(), c.expected);
  }
}

TEST_F(DispatchTest, RootsReplyIsTheDispatchOfTheParsedRequest) {
  const std::vector<std::string> requests = {R"({"type":"Join"})", R"({"type":5})",
                                             R"({"type":"NoSuchType","x":1})", "[]"};
  for (const auto& request : requests) {
    EXPECT_EQ(completeAnswer(request, 0), registry_.handle(json::parse(request))) << request;
  }
}

// The row says where a request runs: background tasks are answered at once (their work is
// queued), requests that wait on the network or a command go to a worker, a look-up that memory
// cannot answer goes to the look-up lane.
TEST_F(DispatchTest, RequestsRunWhereTheirRowSays) {
  for (const auto& type : requestTable()) {
    SCOPED_TRACE(type.name);
    const std::string request = json{{"type", type.name}, {"extra", 1}}.dump();
    const auto routed = answerRequest(registry_, request, 0);
    EXPECT_EQ(routed.type, &type);
    EXPECT_EQ(routed.reply.has_value(), type.runs == Runs::TaskQueue);
    if (!routed.reply) {
      EXPECT_EQ(routed.request, json::parse(request));
    }
  }
  for (const char* type : {"Join", "Disjoin", "Login", "Logout", "OpenSession"}) {
    EXPECT_EQ(findRequestType(type)->runs, Runs::Workers) << type;
  }
  for (const char* type : {"Update", "Install", "Timer", "ConnectWebsocket"}) {
    EXPECT_EQ(findRequestType(type)->runs, Runs::TaskQueue) << type;
  }
  EXPECT_EQ(findRequestType("Lookup")->runs, Runs::LookupLane);
}

TEST(ReplyTextTest, IsCompactAndNeverFailsOnBytesThatAreNotUtf8) {
  EXPECT_EQ(replyText(json{{"status", false}, {"status_description", "x y"}}),
            R"({"status":false,"status_description":"x y"})");
  EXPECT_EQ(replyText(json{{"status_description", std::string("a\xff")}}),
            "{\"status_description\":\"a\xef\xbf\xbd\"}");
}

} // namespace

namespace {

// The texts replies carry for the failures of an exchange with a server: the clients (the PAM
// module above all) know these texts.
TEST(FailureTextTest, ExchangeFailuresHaveTheirFixedReplyTexts) {
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(ResolveFailure("id.example", "443")), "resolve_error"},
      {std::make_exception_ptr(TimeoutFailure("handshake")), "timeout"},
      {std::make_exception_ptr(ConnectionFailure("Connection refused")), "Connection refused"},
      {std::make_exception_ptr(TlsFailure("certificate verify failed")),
       "certificate verify failed"},
      {std::make_exception_ptr(HttpStatusFailure(401, "{}", "{}")), "{}"},
      {std::make_exception_ptr(UserNotFound("Not Found")), "Not Found"},
      {std::make_exception_ptr(std::runtime_error("networkDisconnected")), "networkDisconnected"},
  };
  for (const auto& [failure, text] : cases) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(failureText(e), text);
    }
  }
}

} // namespace
