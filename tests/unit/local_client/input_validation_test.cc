/*
 * Table-driven tests of the agent's input checks: isValidDomainName, isValidUserName and
 * isValidUid give a verdict for one string, and installTargets splits a space-separated package
 * list into its words or gives nullopt. Each name test walks its cases and streams the text into
 * the failure message, so a failing case shows its input. Limits are tested on both sides, such as
 * 64 and 65 characters for domains and 256 and 257 for users.
 */
#include "local_client/input_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

// One input and whether the validator must accept it.
struct NameCase {
  std::string text;
  bool valid;
};

TEST(InputValidation, DomainNames) {
  const std::vector<NameCase> cases = {
      {"quorvex", true},
      {"corp.example.org", true},
      {"A_b-9", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-corp", false},
      {".corp", false},
      {"corp/../x", false},
      {"corp domain", false},
      {"corp;reboot", false},
      {"corp\nx", false},
      {"córp", false},
      {"corp$", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidDomainName(c.text), c.valid) << c.text;
  }
}

TEST(InputValidation, UserNames) {
  const std::vector<NameCase> cases = {
      {"alice", true},
      {"alice@corp.example", true},
      {"a.b_c+d-e", true},
      {"9lives", true},
      {std::string(256, 'u'), true},
      {std::string(257, 'u'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"-alice", false},
      {"../etc", false},
      {"al ice", false},
      {"alice:x", false},
      {"alice/..", false},
      {"al\nice", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUserName(c.text), c.valid) << c.text;
  }
}

TEST(InputValidation, Uids) {
  // 4294967295 is 2^32-1, the largest 32-bit unsigned value, so one more is refused; a sign, a
  // space or a letter is refused even when the digits would fit.
  const std::vector<NameCase> cases = {
      {"0", true},   {"50001", true},        {"4294967295", true}, {"4294967296", false},
      {"", false},   {"-1", false},          {"12a", false},       {"1 2", false},
      {"+5", false}, {"99999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUid(c.text), c.valid) << c.text;
  }
}

TEST(InputValidation, InstallTargets) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(installTargets("vim"), Names{"vim"});
  EXPECT_EQ(installTargets("vim git libc6-dev g++"), (Names{"vim", "git", "libc6-dev", "g++"}));
  EXPECT_EQ(installTargets("vim=2:9.0.1378-2 nano/bookworm-backports"),
            (Names{"vim=2:9.0.1378-2", "nano/bookworm-backports"}));
  // Refused: empty words from leading, trailing or doubled spaces, a leading '-', capitals, one
  // letter, a second '=' or '/', an empty version or name, and shell characters.
  for (const std::string bad :
       {"",        " ",       "vim ",   " vim",    "vim  git", "vim; touch /tmp/x",
        "-y",      "--purge", "Vim",    "v",       "vim\ngit", "$(id)",
        "vim=",    "../x",    "vim|sh", "vim=1=2", "vim/a/b",  "vim=1/b",
        "vim=a b", "=1",      "/r",     "vim=1 ",  "a/b c=d=e"}) {
    EXPECT_EQ(installTargets(bad), std::nullopt) << bad;
  }
}

// A pushed message may carry a megabyte-long target; checking one word that long once overflowed
// the worker's stack.
TEST(InputValidation, InstallTargetsOfAPushedMessagesLength) {
  // The word is accepted whole, and a fault at its very end is still found.
  const std::string word(1024 * 1024, 'a');
  EXPECT_EQ(installTargets(word), std::vector<std::string>{word});
  EXPECT_EQ(installTargets(word + "="), std::nullopt);
  EXPECT_EQ(installTargets("vim=" + word + "!"), std::nullopt);
}

} // namespace
} // namespace quorvex::agent
