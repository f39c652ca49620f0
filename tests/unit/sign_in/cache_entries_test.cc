// The compact cache entries behave exactly as one map from member name to text: compared with
// a plain map over a sequence of operations on every kind of member, and written back as read.
#include "sign_in/cache_entries.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using quorvex::agent::CacheEntries;
using Map = std::map<std::string, std::string>;

Map contents(const CacheEntries& entries) {
  Map seen;
  entries.forEach([&](const std::string& key, const std::string& value) {
    EXPECT_TRUE(seen.emplace(key, value).second) << "twice: " << key;
  });
  return seen;
}

// Names and values of every form: uids (also with leading zeros or beyond 32 bits), user ids
// with their "_uid" members, verifiers, numeric user names, empty texts.
const std::vector<std::string> kTexts = {"50001",
                                         "50002",
                                         "0",
                                         "007",
                                         "4294967295",
                                         "4294967296",
                                         "alice@quorvex",
                                         "bob@quorvex",
                                         "51001",
                                         "",
                                         "_uid",
                                         "alice@quorvex_uid",
                                         "bob@quorvex_uid",
                                         "51001_uid",
                                         "x_uid_uid",
                                         "$y$j9T$salt$hash",
                                         "alice",
                                         "-1"};

// The members of a map that hold a password verifier: a crypt string, "$" first.
std::size_t verifiersIn(const Map& map) {
  std::size_t verifiers = 0;
  for (const auto& [key, value] : map) {
    verifiers += !value.empty() && value[0] == '$' ? 1 : 0;
  }
  return verifiers;
}

TEST(CacheEntriesTest, BehavesAsOneMapOfTexts) {
  std::mt19937 random(7);
  const auto text = [&] { return kTexts[random() % kTexts.size()]; };
  CacheEntries entries;
  Map expected;
  for (int step = 0; step < 5000; ++step) {
    const auto key = text();
    const auto value = text();
    switch (random() % 4) {
    case 0:
      ASSERT_EQ(entries.insert(key, value), expected.emplace(key, value).second) << key;
      break;
    case 1:
      entries.assign(key, value);
      expected[key] = value;
      break;
    case 2:
      ASSERT_EQ(entries.erase(key), expected.erase(key) == 1) << key;
      break;
    default: {
      const auto it = expected.find(key);
      ASSERT_EQ(entries.get(key), it == expected.end() ? "" : it->second) << key;
    }
    }
    ASSERT_EQ(entries.size(), expected.size());
    ASSERT_EQ(entries.verifierCount(), verifiersIn(expected));
  }
  EXPECT_EQ(contents(entries), expected);
  EXPECT_EQ(contents(CacheEntries::from({expected.begin(), expected.end()})), expected);
}

TEST(CacheEntriesTest, BuiltFromADocumentAnswersEveryMember) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 1000; ++i) {
    const auto userId = "user" + std::to_string(i) + "@quorvex";
    members.emplace_back(userId + "_uid", std::to_string(50001 + i));
    members.emplace_back(std::to_string(50001 + i), userId);
  }
  members.emplace_back("user7@quorvex", "$y$verifier");
  const auto entries = CacheEntries::from(members);
  for (const auto& [key, value] : members) {
    ASSERT_EQ(entries.get(key), value) << key;
  }
  EXPECT_EQ(entries.get("user1000@quorvex_uid"), "");
  EXPECT_EQ(entries.get("60000"), "");
  EXPECT_EQ(entries.size(), members.size());
  EXPECT_EQ(entries.verifierCount(), 1u);
}

} // namespace
