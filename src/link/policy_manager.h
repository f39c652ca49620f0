// Turns a command pushed by the management backend (a policy text in a pushed message) into a
// local request.
#pragma once

#include "core/client_export.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvex::agent {

class ZEB_EXPORT PolicyManager {
public:
  // Hands a request to the dispatcher, as a local client's would be (the reply is dropped).
  using Dispatch = std::function<void(const nlohmann::json&)>;

  // The daemon's, as its wiring made it (install).
  static PolicyManager& getInstance();
  static void install(PolicyManager& manager);
  explicit PolicyManager(Dispatch dispatch);
  PolicyManager(const PolicyManager&) = delete;
  PolicyManager& operator=(const PolicyManager&) = delete;

  // Dispatches the request the policy text stands for; an unknown text is ignored.
  void applyPolicy(const std::string& policy);
  // A text the backend pushed on the websocket: applies the policy in its "message" member. A
  // text that is not a JSON object with a string "message" applies nothing.
  void applyPushedMessage(const std::string& text);

  // The request for a policy text, compared exactly (case-sensitive, untrimmed):
  // "unregistered computer" → Disjoin, "UPDATE" → Update, "install <target>" → Install,
  // "revoke <user@domain>" → Forget of that user, revoked by the backend (a revoke of anything
  // but one valid user name in full form stands for nothing).
  static std::optional<nlohmann::json> requestFor(const std::string& policy);
  // Whether the text is a revoke, valid or not.
  static bool isRevoke(const std::string& policy);

private:
  Dispatch dispatch_;
};

} // namespace quorvex::agent
