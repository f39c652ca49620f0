// The golden table of the local protocol's texts (protocol_golden.txt, captured from the daemon
// and its clients before requests and replies became typed): every text is one JSON value; the
// typed request or reply it stands for, read from it, writes it back byte for byte; the names are
// unique, and every request type of the daemon's table has a request in it.
#include "local_client/replies.h"
#include "local_client/requests.h"
#include "server/request_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace quorvex::agent;

struct GoldenText {
  std::string kind;
  std::string name;
  std::string text;
};

// The table's lines, comments left out; a line that is not KIND<TAB>NAME<TAB>TEXT fails the test.
std::vector<GoldenText> goldenTexts() {
  const std::string path = ZEB_SOURCE_DIR "/tests/unit/local_client/protocol_golden.txt";
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::vector<GoldenText> texts;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos ||
        line.find('\t', second + 1) != std::string::npos) {
      ADD_FAILURE() << "not KIND<TAB>NAME<TAB>TEXT: " << line;
      continue;
    }
    texts.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1)});
  }
  return texts;
}

TEST(ProtocolGolden, EachTextIsOneValueThatCompactDumpWritesBackByteForByte) {
  const auto texts = goldenTexts();
  ASSERT_FALSE(texts.empty());
  for (const auto& [kind, name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(kind == "request" || kind == "reply") << kind;
    // parse refuses anything after the value but white space, and the text holds none.
    const auto value = json::parse(text, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << text;
    EXPECT_EQ(value.dump(), text);
  }
}

TEST(ProtocolGolden, NamesAreUniqueAndSorted) {
  std::string previous;
  for (const auto& golden : goldenTexts()) {
    EXPECT_LT(previous, golden.name);
    previous = golden.name;
  }
}

TEST(ProtocolGolden, EveryRequestTypeOfTheDaemonHasARequestText) {
  std::set<std::string> sent;
  for (const auto& golden : goldenTexts()) {
    const auto value = json::parse(golden.text, nullptr, false);
    if (golden.kind == "request" && value.is_object() && value.contains("type")) {
      sent.insert(value["type"].get<std::string>());
    }
  }
  for (const auto& type : quorvex::agent::requestTable()) {
    EXPECT_EQ(sent.count(std::string(type.name)), 1u) << type.name;
  }
}

// The request read into the struct of its type and written again; nullopt for a type no struct
// has.
template <typename... Requests> std::optional<std::string> rewrittenRequest(const json& request) {
  std::optional<std::string> text;
  (void)((request["type"] == Requests::kType
              ? (text = Requests::fromJson(request).toJson().dump(), true)
              : false) ||
         ...);
  return text;
}

// The reply read into the struct its name says (Status, Users, a look-up's record, else a
// verdict) and written again.
std::optional<std::string> rewrittenReply(const std::string& name, const json& reply) {
  const auto named = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
  if (named("reply.status.")) {
    return StatusReply::fromJson(reply).toJson().dump();
  }
  if (named("reply.users.")) {
    return UsersReply::fromJson(reply).toJson().dump();
  }
  if (const auto record = LookupReply::fromJson(reply)) {
    return record->toJson().dump();
  }
  const auto verdict = Verdict::fromJson(reply);
  return verdict ? std::optional(verdict->toJson().dump()) : std::nullopt;
}

TEST(ProtocolGolden, TypedRequestsAndRepliesWriteTheTextsByteForByte) {
  for (const auto& [kind, name, text] : goldenTexts()) {
    SCOPED_TRACE(name);
    const auto value = json::parse(text);
    const auto rewritten =
        kind == "request"
            ? rewrittenRequest<JoinRequest, DisjoinRequest, LoginRequest, LogoutRequest,
                               LookupRequest, UpdateRequest, ConnectWebsocketRequest, TimerRequest,
                               InstallRequest, OpenSessionRequest, StatusRequest, UsersRequest,
                               ForgetRequest>(value)
            : rewrittenReply(name, value);
    EXPECT_EQ(rewritten, text);
  }
}

} // namespace
