/*
 * Maps a policy text pushed by the backend to a typed command and hands it to the CarryOut
 * callback. applyPushedMessage() parses the JSON and takes its string member "message", and
 * applyPolicy() turns that into a command through commandFor() and logs it. kindOf() names a
 * command's kind for counting.
 */
#include "link/policy_manager.h"

#include "core/bounded_json.h"
#include "core/log.h"
#include "local_client/input_validation.h"

namespace quorvex::agent {

namespace {

const std::string kInstallPrefix = "install ";
const std::string kRevoke = "revoke";

} // namespace

PolicyManager::PolicyManager(CarryOut carryOut) : carryOut_(std::move(carryOut)) {
  LOG(trace) << "PolicyManager"
             << " called";
}

std::optional<PushedCommand> PolicyManager::commandFor(const std::string& policy) {
  if (policy == "unregistered computer") {
    return DisjoinRequest{};
  }
  if (policy == "UPDATE") {
    return UpdateRequest{};
  }
  // compare() over the prefix's length matches only texts that begin with "install " including its
  // space, so "install" alone or "installx" yield nothing.
  if (policy.compare(0, kInstallPrefix.size(), kInstallPrefix) == 0) {
    return InstallRequest{policy.substr(kInstallPrefix.size())};
  }
  // isRevoke() also accepts a bare "revoke"; this check further requires a space and a name, so
  // "revoke staff@corp" yields the user "staff@corp", while "revoke" yields nothing.
  if (isRevoke(policy) && policy.size() > kRevoke.size() && policy[kRevoke.size()] == ' ') {
    auto user = policy.substr(kRevoke.size() + 1);
    if (isValidQualifiedUserName(user)) {
      return ForgetRequest{std::move(user), true};
    }
  }
  return std::nullopt;
}

bool PolicyManager::isRevoke(const std::string& policy) {
  // The character after "revoke" must be a space or the end of the text, so "revoker x" is not a
  // revoke.
  return policy.compare(0, kRevoke.size(), kRevoke) == 0 &&
         (policy.size() == kRevoke.size() || policy[kRevoke.size()] == ' ');
}

PushedKind PolicyManager::kindOf(const PushedCommand& command) {
  return std::visit(
      [](const auto& request) {
        using Request = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Request, DisjoinRequest>) {
          return PushedKind::Leave;
        } else if constexpr (std::is_same_v<Request, UpdateRequest>) {
          return PushedKind::Update;
        } else if constexpr (std::is_same_v<Request, InstallRequest>) {
          return PushedKind::Install;
        } else {
          // Only ForgetRequest reaches this branch, as it is the variant's one remaining
          // alternative.
          return PushedKind::Revoke;
        }
      },
      command);
}

bool PolicyManager::applyPolicy(const std::string& policy) {
  LOG(trace) << "applyPolicy"
             << " called with policy: " << cutForLog(policy);
  const auto command = commandFor(policy);
  if (!command) {
    // Only revoke texts get a warning; any other unknown text is dropped silently.
    if (isRevoke(policy)) {
      LOG(warning) << "pushed revoke ignored, not one user name in full form: "
                   << cutForLog(policy);
    }
    return false;
  }
  std::visit(
      [](const auto& request) {
        using Request = std::decay_t<decltype(request)>;
        LOG(debug) << (std::is_same_v<Request, DisjoinRequest>  ? "unregistered computer"
                       : std::is_same_v<Request, UpdateRequest> ? "UPDATE"
                                                                : Request::kType);
      },
      *command);
  carryOut_(*command);
  return true;
}

bool PolicyManager::applyPushedMessage(const std::string& text) {
  LOG(debug) << "Message from Websocket ===> " << cutForLog(text);
  const auto value = parseBoundedJson(text, kMaxPeerTextBytes);
  if (value.is_discarded()) {
    LOG(error) << "pushed message is not JSON";
    return false;
  }
  // A value that is not an object, or that lacks "message", becomes null and is ignored without an
  // error.
  const auto message =
      value.is_object() && value.contains("message") ? value["message"] : nlohmann::json();
  LOG(debug) << logExcerpt(message);
  if (message.is_null()) {
    return false;
  }
  if (!message.is_string()) {
    LOG(error) << "pushed \"message\" is not a string: " << logExcerpt(message);
    return false;
  }
  return applyPolicy(message.get<std::string>());
}

} // namespace quorvex::agent
