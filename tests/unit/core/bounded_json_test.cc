// JSON text from outside the daemon: taken only within the size and nesting limits, and shown
// in the log compact and cut.
#include "core/bounded_json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quorvex::agent;
using nlohmann::json;

// nested(3) gives "[[[1]]]". If inner is an object it adds one more level.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedJsonTest, TakesTextWithinTheLimitsAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t maxBytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"64 levels", nested(64), 4096, true},
      {"65 levels", nested(65), 4096, false},
      {"an object as the 64th level", nested(63, R"({"a":1})"), 4096, true},
      {"object at level 65", nested(64, R"({"a":1})"), 4096, false},
      {"brackets inside strings do not count",
       R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", 4096, true},
      {"an escaped quote does not end the string",
       R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", 4096, true},
      {"100,000 levels", nested(100000), 1024 * 1024, false},
      {"exactly the size limit", R"({"a":"bcd"})", 11, true},
      {"one byte over", R"({"a":"bcde"})", 11, false},
      {"not JSON", "{", 4096, false},
      {"trailing text", "{} x", 4096, false},
      // The parser alone took a zero byte as the end of the text.
      {"zero byte after the value", std::string("{}\0x", 4), 4096, false},
      {"zero byte between two values", std::string("{}\0{}", 5), 4096, false},
      {"zero byte at the end", std::string("{}\0", 3), 4096, false},
      {"zero byte alone", std::string("\0", 1), 4096, false},
      {"escaped zero in a string", R"(["\u0000"])", 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The non-raising form signals refusal with a discarded value.
    EXPECT_EQ(!parseBoundedJson(c.text, c.maxBytes).is_discarded(), c.taken);
  }
}

// Refusals raise runtime_error with the given name in front of the reason. Text that is simply not
// JSON raises the parser's own parse_error instead. Text that is taken is returned as its value.
TEST(BoundedJsonTest, RaisingFormNamesWhatWasRefusedAndKeepsTheParseErrorForNonJson) {
  try {
    parseBoundedJsonOrThrow(nested(65), 4096, "the backend's reply");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the backend's reply is nested too deep");
  }
  try {
    parseBoundedJsonOrThrow("[1,2]", 3, "the identity server's reply");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the identity server's reply is too long");
  }
  try {
    parseBoundedJsonOrThrow(std::string("{}\0{}", 5), 4096, "the backend's reply");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the backend's reply holds a zero byte");
  }
  EXPECT_THROW(parseBoundedJsonOrThrow("{", 4096, "x"), json::parse_error);
  EXPECT_EQ(parseBoundedJsonOrThrow(R"({"a":[1]})", 4096, "x"), json::parse(R"({"a":[1]})"));
}

TEST(LogExcerptTest, IsCompactAndCutAt4KiB) {
  // Whitespace between tokens is dropped.
  EXPECT_EQ(logExcerpt(json::parse(R"({ "a" : [1, 2] })")), R"({"a":[1,2]})");
  const std::string longText(5000, 'x');
  // The 5000 characters dump to 5002 bytes with their quotes. The result is cut to kMaxLoggedBytes
  // and "..." is appended, hence kMaxLoggedBytes + 3.
  const auto cut = logExcerpt(json(longText));
  EXPECT_EQ(cut.size(), kMaxLoggedBytes + 3);
  EXPECT_EQ(cut.substr(0, 2), "\"x");
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  EXPECT_EQ(cutForLog(longText).size(), kMaxLoggedBytes + 3);
  // The invalid byte 0xff is replaced by U+FFFD, encoded as EF BF BD, rather than making the dump
  // fail.
  EXPECT_EQ(logExcerpt(json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

} // namespace
