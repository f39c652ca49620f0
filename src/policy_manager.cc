/*
 * Turns policy text, whether pushed over a websocket or given directly, into a request message and
 * passes it to handleMessage. applyPushedMessage parses and checks the JSON. applyPolicy maps the
 * text through requestFor and drops anything it does not recognise. The one shared PolicyManager
 * comes from getInstance.
 */
#include "policy_manager.h"

#include "bounded_json.h"
#include "log.h"
#include "service_handlers.h"

#include "controller/zeb_constants.h"

namespace quorvex::agent {

namespace {

const std::string kInstallPrefix = "install ";

} // namespace

PolicyManager& PolicyManager::getInstance() {
  // Created on the first call; every later call returns the same object.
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
  // The prefix includes the trailing space, so "install foo" gives target "foo", while a bare
  // "install" matches nothing and yields nullopt.
  if (policy.compare(0, kInstallPrefix.size(), kInstallPrefix) == 0) {
    return nlohmann::json{{"type", "Install"}, {"target", policy.substr(kInstallPrefix.size())}};
  }
  return std::nullopt;
}

void PolicyManager::applyPolicy(const std::string& policy) {
  LOG(trace) << "applyPolicy"
             << " called with policy: " << cutForLog(policy);
  const auto request = requestFor(policy);
  if (!request) {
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
  // A body that is not an object, or has no "message" key, yields null and is ignored silently
  // below; {"message":"UPDATE"} reaches applyPolicy as "UPDATE".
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
