// The golden table of the local protocol's texts (protocol_golden.txt, captured from the daemon
// and its clients by tests/tools/protocol_capture.py): every text is one JSON value that the
// library's compact dump writes back byte for byte, as whatever writes requests and replies must;
// the names are unique, and every request type of the daemon's table has a request in it.
#include "server/request_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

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

} // namespace
