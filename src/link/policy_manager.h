// Turns a command pushed by the management backend (a policy text in a pushed message) into the
// typed command the agent carries out.
#pragma once

#include "core/client_export.h"
#include "local_client/health_report.h"
#include "local_client/requests.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quorvex::agent {

// What the backend can command: leave the domain, download updates, install packages, revoke a
// user. Each is the request a local client would send for the same.
using PushedCommand = std::variant<DisjoinRequest, UpdateRequest, InstallRequest, ForgetRequest>;

class ZEB_EXPORT PolicyManager {
public:
  // Carries out a command (the wiring's: as the request's handler would).
  using CarryOut = std::function<void(const PushedCommand&)>;

  explicit PolicyManager(CarryOut carryOut);
  PolicyManager(const PolicyManager&) = delete;
  PolicyManager& operator=(const PolicyManager&) = delete;

  // Carries out the command the policy text stands for; an unknown text is ignored. Whether
  // there was a command.
  bool applyPolicy(const std::string& policy);
  // A text the backend pushed on the websocket: applies the policy in its "message" member. A
  // text that is not a JSON object with a string "message" applies nothing. Whether there was a
  // command.
  bool applyPushedMessage(const std::string& text);

  // The command for a policy text, compared exactly (case-sensitive, untrimmed):
  // "unregistered computer" → Disjoin, "UPDATE" → Update, "install <target>" → Install,
  // "revoke <user@domain>" → Forget of that user, revoked by the backend (a revoke of anything
  // but one valid user name in full form stands for nothing).
  static std::optional<PushedCommand> commandFor(const std::string& policy);
  // Whether the text is a revoke, valid or not.
  static bool isRevoke(const std::string& policy);
  // What a command is, for counting.
  static PushedKind kindOf(const PushedCommand& command);

private:
  CarryOut carryOut_;
};

} // namespace quorvex::agent
