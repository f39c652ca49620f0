/*
 * Checks PolicyManager::commandFor, which turns a policy text into an optional pushed command.
 * Each result is rendered as the JSON request a local client would send and compared with a table
 * entry. The table covers exact matches with no case folding or trimming, install targets kept as
 * written after "install ", and revoke texts that yield a command only for a single full
 * user@domain name.
 */
#include "link/policy_manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

// The command as the request a local client would send for it.
std::optional<nlohmann::json> asRequest(const std::optional<PushedCommand>& command) {
  // An absent command maps to an absent request, so an expected std::nullopt in the table means
  // commandFor must return nothing for that text.
  if (!command) {
    return std::nullopt;
  }
  // std::visit calls toJson on whichever request type the variant holds, so every alternative of
  // PushedCommand must provide toJson.
  return std::visit([](const auto& request) { return request.toJson(); }, *command);
}

TEST(PolicyGrammar, CommandForEachText) {
  struct Case {
    std::string policy;
    std::optional<nlohmann::json> request;
  };
  using json = nlohmann::json;
  const std::vector<Case> cases = {
      {"unregistered computer", json{{"type", "Disjoin"}}},
      {"UPDATE", json{{"type", "Update"}}},
      {"install vim", json{{"type", "Install"}, {"target", "vim"}}},
      {"install vim git", json{{"type", "Install"}, {"target", "vim git"}}},
      {"install ", json{{"type", "Install"}, {"target", ""}}},
      {"install  vim", json{{"type", "Install"}, {"target", " vim"}}},
      {"revoke alice@quorvex",
       json{{"type", "Forget"}, {"name", "alice@quorvex"}, {"reason", "revoked"}}},
      {"revoke a.b+c@corp.example",
       json{{"type", "Forget"}, {"name", "a.b+c@corp.example"}, {"reason", "revoked"}}},
      // A revoke names one user in full form, or nothing is revoked.
      {"revoke", std::nullopt},
      {"revoke ", std::nullopt},
      {"revoke alice", std::nullopt},
      {"revoke alice@", std::nullopt},
      {"revoke @quorvex", std::nullopt},
      {"revoke alice@quorvex bob@quorvex", std::nullopt},
      {"revoke  alice@quorvex", std::nullopt},
      {"revoke alice@quorvex ", std::nullopt},
      {"revoke alice@b@quorvex", std::nullopt},
      {"revoke -alice@quorvex", std::nullopt},
      {"revoke ../alice@quorvex", std::nullopt},
      {"revoke alice@quorvex;reboot", std::nullopt},
      {"revoke " + std::string(4096, 'a') + "@quorvex", std::nullopt},
      {"Revoke alice@quorvex", std::nullopt},
      {"revoked alice@quorvex", std::nullopt},
      // Exact comparison: no case folding, no trimming, no match inside a longer text.
      {"update", std::nullopt},
      {"Update", std::nullopt},
      {"UPDATE ", std::nullopt},
      {" UPDATE", std::nullopt},
      {"Unregistered computer", std::nullopt},
      {"unregistered computer ", std::nullopt},
      {"install", std::nullopt},
      {"reinstall vim", std::nullopt},
      {"please install vim", std::nullopt},
      {"Install vim", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The policy is printed in quotes so that a failure shows stray spaces, as in "UPDATE " or
    // "install  vim".
    EXPECT_EQ(asRequest(PolicyManager::commandFor(c.policy)), c.request) << '"' << c.policy << '"';
  }
}

} // namespace
} // namespace quorvex::agent
