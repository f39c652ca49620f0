/*
 * Checks that a verifier made from a password starts with '$' and does not contain the password,
 * that two verifiers of one password differ, that it verifies only that exact password, and that
 * malformed stored strings never verify.
 */
#include "sign_in/password_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

TEST(PasswordVerifier, SaltedAndVerifiedOnlyByItsPassword) {
  const std::string password = "p a&ss=%1+ü";
  const auto verifier = PasswordVerifier::make(password);
  EXPECT_EQ(verifier.front(), '$');
  EXPECT_EQ(verifier.find(password), std::string::npos);
  // Equal verifiers for one password would mean no random salt goes into each make.
  EXPECT_NE(PasswordVerifier::make(password), verifier) << "no salt";
  EXPECT_TRUE(PasswordVerifier::verify(password, verifier));
  // Near misses: empty, 'ü' as plain 'u', a trailing space, and the password twice.
  for (const std::string& other :
       std::vector<std::string>{"", "p a&ss=%1+u", "p a&ss=%1+ü ", password + password}) {
    EXPECT_FALSE(PasswordVerifier::verify(other, verifier)) << other;
  }
}

TEST(PasswordVerifier, MalformedStoredValuesNeverVerify) {
  const std::string password = "secret";
  // An unsalted SHA-1 text of an older store, an empty entry, failure tokens and cut strings.
  const std::vector<std::string> stored_values = {
      "",       "e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4",    "*0", "*", "$", "$y$",
      "secret", PasswordVerifier::make(password).substr(0, 20)};
  // The last entry is a real verifier cut to 20 characters.
  for (const auto& stored : stored_values) {
    EXPECT_FALSE(PasswordVerifier::verify(password, stored)) << stored;
  }
}

} // namespace
} // namespace quorvex::agent
