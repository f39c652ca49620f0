// The reader of the daemon's replies, fed in memory: a reply arriving in any number of pieces cut
// anywhere gives the value the whole reply does, at its last byte and not before; bytes that can
// no longer become JSON fail at once; the size limit counts every byte received.
#include "local_client/reply_reader.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::agent::ReplyReader;

constexpr std::size_t kLimit = 64 * 1024;

// What the reader made of the pieces fed one after the other: "more" while it wants more bytes,
// the value's text, or the kind of failure; and after how many pieces it said so.
struct Outcome {
  std::string result;
  std::size_t pieces = 0;
};

Outcome feed(const std::vector<std::string>& pieces, std::size_t limit = kLimit) {
  ReplyReader reader(limit);
  Outcome outcome{"more", 0};
  try {
    for (const auto& piece : pieces) {
      ++outcome.pieces;
      if (const auto value = reader.take(piece.data(), piece.size())) {
        outcome.result = "value " + value->dump();
        return outcome;
      }
    }
  } catch (const json::parse_error&) {
    outcome.result = "parse error";
  } catch (const json::out_of_range&) {
    outcome.result = "out of range";
  } catch (const boost::system::system_error& e) {
    outcome.result = e.code() == boost::asio::error::message_size ? "too long" : e.what();
  }
  return outcome;
}

std::string valueOf(const std::string& reply) {
  return "value " + json::parse(reply).dump();
}

// Replies with every kind of token, each ending at its last byte: strings with escapes and
// characters of two, three and four bytes, numbers of every form, literals, nesting, spaces.
const std::vector<std::string> kReplies = {
    R"({"status":true})",
    R"({"status":false,"status_description":"not available"})",
    R"({"status":{"domain":"example.org","gid":40000,"uid":{"id":50123},"userId":"alice"}})",
    "{\"status\":{\"gid\":40000,\"name\":\"J\xC3\xB6rg \\\"x\\\"\",\"n\":-1.5e3,\"l\":[null,"
    "true]}}",
    "{\"a\":\"\\u00e9\\ud83d\\ude00\\\\\\/"
    "\\b\\f\\n\\r\\t\",\"b\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
    R"({"n":[0,-0,12,-7,0.5,1E+2,2e-3,-4.25E10,18446744073709551615],"e":{},"f":[],"z":false})",
    " \t\r\n{ \"status\" : [ 1 , { } ] , \"x\" : null }",
    R"([{"status":true}])",
};

TEST(ReplyReaderTest, ReplyInOnePieceGivesItsValue) {
  for (const auto& reply : kReplies) {
    SCOPED_TRACE(reply);
    const auto outcome = feed({reply});
    EXPECT_EQ(outcome.result, valueOf(reply));
  }
}

TEST(ReplyReaderTest, ReplyCutAtEverySplitPointGivesItsValueAtTheLastPiece) {
  for (const auto& reply : kReplies) {
    for (std::size_t split = 1; split < reply.size(); ++split) {
      SCOPED_TRACE(reply.substr(0, split) + " | " + reply.substr(split));
      const auto outcome = feed({reply.substr(0, split), reply.substr(split)});
      EXPECT_EQ(outcome.result, valueOf(reply));
      EXPECT_EQ(outcome.pieces, 2u);
    }
  }
}

TEST(ReplyReaderTest, ReplyOneByteAtATimeGivesItsValueAtTheLastByte) {
  for (const auto& reply : kReplies) {
    SCOPED_TRACE(reply);
    std::vector<std::string> bytes;
    for (const char c : reply) {
      bytes.emplace_back(1, c);
    }
    const auto outcome = feed(bytes);
    EXPECT_EQ(outcome.result, valueOf(reply));
    EXPECT_EQ(outcome.pieces, reply.size());
  }
}

TEST(ReplyReaderTest, WhatFollowsACompleteValueInTheSamePiece) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"line end", "{\"status\":true}\n", R"(value {"status":true})"},
      {"spaces", "{\"status\":true} \t\r\n ", R"(value {"status":true})"},
      {"other bytes", R"({"status":true}x)", "parse error"},
      {"a second value", R"({"status":true}{"status":false})", "parse error"},
      {"a comment", R"({"status":true} // done)", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed({c.bytes}).result, c.expected);
  }
}

// Bytes that no continuation can make JSON fail as soon as they arrive: the connection stays
// open, and waiting for more would only end at the time limit.
TEST(ReplyReaderTest, BytesThatCannotBecomeJsonFailAtOnce) {
  const std::vector<std::string> cases = {
      "hello",
      "}",
      R"({"status":tru })",
      R"({status:true})",
      R"({"status":01})",
      R"({"status":"x" "y)", // an unfinished string in place of a comma
      R"({"status"0e)",      // an unfinished number in place of a colon
      R"([1t)",              // an unfinished literal after a value
      R"({"a":-x)",
      "{\"a\":\"\x01",  // a control character inside a string
      R"({"a":"\x)",    // an escape that does not exist
      R"({"a":"\u12G)", // a \u escape with a letter that is no hex digit
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(feed({bytes}).result, "parse error");
    EXPECT_EQ(feed({"", bytes, "}"}).pieces, 2u) << "fails only later";
  }
}

TEST(ReplyReaderTest, NumberBeyondTheRangeOfADoubleIsOutOfRange) {
  EXPECT_EQ(feed({R"({"n":1e400})"}).result, "out of range");
}

TEST(ReplyReaderTest, LimitCountsEveryByteReceived) {
  // {"status":"xxx..."} of exactly size bytes.
  const auto replyOfSize = [](std::size_t size) {
    const std::string frame = R"({"status":""})";
    return R"({"status":")" + std::string(size - frame.size(), 'x') + R"("})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::string atLimit = replyOfSize(kLimit);
  const std::string overLimit = replyOfSize(kLimit + 1);
  const std::vector<Case> cases = {
      {"exactly the limit", {atLimit}, valueOf(atLimit)},
      {"exactly the limit, in pieces",
       {atLimit.substr(0, 1000), atLimit.substr(1000, 30000), atLimit.substr(31000)},
       valueOf(atLimit)},
      {"one byte over", {overLimit}, "too long"},
      {"one byte over, in pieces each under the limit",
       {overLimit.substr(0, kLimit / 2), overLimit.substr(kLimit / 2)},
       "too long"},
      {"far over", {replyOfSize(200 * 1024)}, "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.pieces).result, c.expected);
  }
}

} // namespace

namespace {

// A listing far longer than the bytes checked at every receive, cut into the pieces a socket
// delivers: its value comes at the last piece, and bytes that cannot become JSON are still
// refused once the listing closes.
TEST(ReplyReaderTest, ALongReplyIsReadWhole) {
  json users = json::array();
  for (int i = 0; i < 5000; ++i) {
    users.push_back({{"name", "user" + std::to_string(i) + "@quorvex"}, {"uid", 50001 + i}});
  }
  const auto reply = json{{"status", true}, {"users", users}}.dump();
  ASSERT_GT(reply.size(), 2 * ReplyReader::kEagerBytes);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < reply.size(); at += 4096) {
    pieces.push_back(reply.substr(at, 4096));
  }
  const auto whole = feed(pieces, 16 * reply.size());
  EXPECT_TRUE(whole.result == valueOf(reply)) << "not the value of the listing";
  EXPECT_EQ(whole.pieces, pieces.size());

  auto broken = reply;
  broken[broken.find("},{", broken.size() / 2) + 1] = '#';
  EXPECT_EQ(feed({broken}, 16 * reply.size()).result.substr(0, 11), "parse error");
}

} // namespace
