#include "link/policy_manager.h"

#include "controller/zeb_constants.h"
#include "core/bounded_json.h"
#include "core/log.h"
#include "core/wired.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "local_client/requests.h"

namespace quorvex::agent {

namespace {

const std::string kInstallPrefix = "install ";
const std::string kRevoke = "revoke";

} // namespace

PolicyManager& PolicyManager::getInstance() {
  return Wired<PolicyManager>::get();
}

void PolicyManager::install(PolicyManager& manager) {
  Wired<PolicyManager>::set(manager);
}

PolicyManager::PolicyManager(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
  LOG(trace) << "PolicyManager"
             << " called";
}

std::optional<nlohmann::json> PolicyManager::requestFor(const std::string& policy) {
  if (policy == "unregistered computer") {
    return request::disjoin();
  }
  if (policy == "UPDATE") {
    return request::update();
  }
  if (policy.compare(0, kInstallPrefix.size(), kInstallPrefix) == 0) {
    return request::install(policy.substr(kInstallPrefix.size()));
  }
  if (isRevoke(policy) && policy.size() > kRevoke.size() && policy[kRevoke.size()] == ' ') {
    const auto user = policy.substr(kRevoke.size() + 1);
    if (isValidQualifiedUserName(user)) {
      return request::forget(user, true);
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
  LOG(debug) << (type == request_type::Disjoin  ? "unregistered computer"
                 : type == request_type::Update ? "UPDATE"
                                                : type);
  dispatch_(*request);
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
