// Dispatch of one request: the envelope check, the handler registry, and the request server's
// answer to raw bytes from a caller (parsing and the root-only request types).
//
// No test here hands a request to a handler that would act on it: the real handlers change this
// machine's configuration.
#include "core/exchange_failures.h"
#include "local_client/protocol.h"
#include "server/service.h"
#include "server/service_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The whole answer to one receive, as the server gives it: at once, or from a worker.
json completeAnswer(std::string_view bytes, std::optional<uid_t> callerUid) {
  auto routed = answerRequest(bytes, callerUid);
  return routed.reply ? std::move(*routed.reply) : handleMessage(routed.request);
}

// The description of the failure for a type nobody registered.
std::string unknownTypeDescription() {
  return handleMessage(json{{"type", "NoSuchType"}})["status_description"].get<std::string>();
}

TEST(HandleMessageTest, MessageWithoutTypeGetsTheNoTypeReply) {
  const std::vector<json> messages = {json::object(), json::array({1, 2}), json("text"), json(),
                                      json{{"Type", "Join"}}};
  for (const auto& message : messages) {
    EXPECT_EQ(handleMessage(message).dump(), kNoTypeReply) << "message: " << message;
  }
}

TEST(HandleMessageTest, BadTypeValueOrUnknownTypeFailsWithADescription) {
  const std::vector<json> messages = {json{{"type", 5}}, json{{"type", json::array({"Join"})}},
                                      json{{"type", nullptr}}, json{{"type", "NoSuchType"}},
                                      json{{"type", "join"}}};
  for (const auto& message : messages) {
    SCOPED_TRACE(message.dump());
    const json reply = handleMessage(message);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.value("status", true), false);
    ASSERT_TRUE(reply.contains("status_description"));
    ASSERT_TRUE(reply["status_description"].is_string());
    EXPECT_FALSE(reply["status_description"].get<std::string>().empty());
    EXPECT_NE(reply.dump(), kNoTypeReply);
  }
}

// Registration is checked without running the handlers: the real ones act on the machine. The
// types the clients send (the modules, zebctl) must be among those served.
TEST(HandlerMapTest, EveryRequestTypeIsRegistered) {
  std::set<std::string_view> served;
  for (const auto& type : requestTable()) {
    EXPECT_NO_THROW(HandlerMap::getInstance().getHandler(std::string(type.name))) << type.name;
    EXPECT_TRUE(served.insert(type.name).second) << "registered twice: " << type.name;
  }
  for (const auto type :
       {request_type::Login, request_type::Logout, request_type::OpenSession, request_type::Lookup,
        request_type::Join, request_type::Disjoin, request_type::Update, request_type::Install}) {
    EXPECT_EQ(served.count(type), 1u) << type;
  }
}

TEST(HandlerMapTest, IsOneRegistryPerProcessAndRejectsUnknownNames) {
  EXPECT_EQ(&HandlerMap::getInstance(), &HandlerMap::getInstance());
  EXPECT_THROW(HandlerMap::getInstance().getHandler("x"), std::out_of_range);
  EXPECT_THROW(HandlerMap::getInstance().getHandler(""), std::out_of_range);
}

TEST(AnswerRequestTest, BytesThatAreNotOneJsonValueAreMalformed) {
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
// user may resolve names and authenticate, and do nothing else.
TEST(AnswerRequestTest, RootOnlyTypesAreAllButLookupAndLogin) {
  std::set<std::string> openToAll;
  for (const auto& type : requestTable()) {
    EXPECT_EQ(isPrivilegedType(type.name), type.rootOnly) << "type '" << type.name << "'";
    if (!type.rootOnly) {
      openToAll.insert(std::string(type.name));
    }
  }
  EXPECT_EQ(openToAll, (std::set<std::string>{"Lookup", "Login"}));
  for (const std::string type : {"join", "Join ", "", "NoSuchType"}) {
    EXPECT_FALSE(isPrivilegedType(type)) << "type '" << type << "'";
  }
}

// Join is the root-only type used here because its handler refuses a request without domain and
// credentials before doing anything; the other root-only handlers would act on this machine.
TEST(AnswerRequestTest, RootOnlyRequestIsRefusedToEveryoneButRoot) {
  const std::vector<std::string> requests = {R"({"type":"Join"})",
                                             " {\"type\" : \"Join\", \"extra\": [1]}\n"};
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(1000), std::optional<uid_t>(1),
                                           std::optional<uid_t>(65534), std::optional<uid_t>()}) {
      EXPECT_EQ(completeAnswer(request, uid).dump(), kDeniedReply)
          << "uid " << (uid ? std::to_string(*uid) : "unknown");
    }
    const std::string rootReply = completeAnswer(request, 0).dump();
    EXPECT_NE(rootReply, kDeniedReply);
    EXPECT_NE(rootReply, kMalformedReply);
  }
}

TEST(AnswerRequestTest, RequestsWithoutARootOnlyTypeReachDispatchForAnyCaller) {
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
      {"type that is not a string", R"({"type":5})", handleMessage(json{{"type", 5}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(completeAnswer(c.bytes, 1000).dump(), c.expected);
    EXPECT_EQ(completeAnswer(c.bytes, std::nullopt).dump(), c.expected);
  }
}

TEST(AnswerRequestTest, RootsReplyIsTheDispatchOfTheParsedRequest) {
  const std::vector<std::string> requests = {R"({"type":"Join"})", R"({"type":5})",
                                             R"({"type":"NoSuchType","x":1})", "[]"};
  for (const auto& request : requests) {
    EXPECT_EQ(completeAnswer(request, 0), handleMessage(json::parse(request))) << request;
  }
}

// These handlers wait on the network or on commands: the request server's thread never runs them.
TEST(AnswerRequestTest, RequestsThatWaitOnTheNetworkOrACommandGoToAWorker) {
  for (const char* type : {"Join", "Disjoin", "Login", "Logout", "OpenSession"}) {
    SCOPED_TRACE(type);
    const std::string request = json{{"type", type}, {"extra", 1}}.dump();
    const auto routed = answerRequest(request, 0);
    EXPECT_FALSE(routed.reply.has_value());
    EXPECT_EQ(routed.request, json::parse(request));
  }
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
