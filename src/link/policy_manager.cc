#include "link/policy_manager.h"

#include "core/bounded_json.h"
#include "local_client/input_validation.h"
#include "core/log.h"
#include "local_client/protocol.h"
#include "server/service_handlers.h"

#include "controller/zeb_constants.h"

namespace quorvex::agent {

namespace {

const std::string kInstallPrefix = "install ";
const std::string kRevoke = "revoke";

} // namespace

PolicyManager& PolicyManager::getInstance() {
  static PolicyManager* instance = new PolicyManager();
  return *instance;
}

PolicyManager::PolicyManager() {
  LOG(trace) << "PolicyManager"
             << " called";
}

std::optional<nlohmann::json> PolicyManager::requestFor(const std::string& policy) {
  if (policy == "unregistered computer") {
    return nlohmann::json{{"type", "Disjoin"}};
  }
  if (policy == "UPDATE") {
    return nlohmann::json{{"type", "Update"}};
  }
  if (policy.compare(0, kInstallPrefix.size(), kInstallPrefix) == 0) {
    return nlohmann::json{{"type", "Install"}, {"target", policy.substr(kInstallPrefix.size())}};
  }
  if (isRevoke(policy) && policy.size() > kRevoke.size() && policy[kRevoke.size()] == ' ') {
    const auto user = policy.substr(kRevoke.size() + 1);
    if (isValidQualifiedUserName(user)) {
      return nlohmann::json{
          {"type", request_type::Forget}, {"name", user}, {"reason", forget_reason::Revoked}};
    }
  }
  return std::nullopt;
}

bool PolicyManager::isRevoke(const std::string& policy) {
  return policy.compare(0, kRevoke.size(), kRevoke) == 0 &&
         (policy.size() == kRevoke.size() || policy[kRevoke.size()] == ' ');
}

void PolicyManager::applyPolicy(const std::string& policy) {
  LOG(trace) << "applyPolicy"
             << " called with policy: " << cutForLog(policy);
  const auto request = requestFor(policy);
  if (!request) {
    if (isRevoke(policy)) {
      LOG(warning) << "pushed revoke ignored, not one user name in full form: "
                   << cutForLog(policy);
    }
    return;
  }
  const auto& type = (*request)["type"].get_ref<const std::string&>();
  LOG(debug) << (type == "Disjoin" ? "unregistered computer" : type == "Update" ? "UPDATE" : type);
  handleMessage(*request);
}

void PolicyManager::applyPushedMessage(const std::string& text) {
  LOG(debug) << "Message from Websocket ===> " << cutForLog(text);
  const auto value = parseBoundedJson(text, kMaxPeerTextBytes);
  if (value.is_discarded()) {
    LOG(error) << "pushed message is not JSON";
    return;
  }
  const auto message =
      value.is_object() && value.contains("message") ? value["message"] : nlohmann::json();
  LOG(debug) << logExcerpt(message);
  if (message.is_null()) {
    return;
  }
  if (!message.is_string()) {
    LOG(error) << "pushed \"message\" is not a string: " << logExcerpt(message);
    return;
  }
  applyPolicy(message.get<std::string>());
}

} // namespace quorvex::agent
