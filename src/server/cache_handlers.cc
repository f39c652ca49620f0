#include "server/cache_handlers.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "sign_in/login_manager.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_store.h"

#include <stdexcept>

namespace quorvex::agent {

namespace {

nlohmann::json timeOrNull(const std::optional<std::int64_t>& seconds) {
  return seconds ? nlohmann::json(*seconds) : nlohmann::json();
}

nlohmann::json listed(const UserStore::Listed& entry) {
  return {{"name", entry.userId},
          {"uid", entry.uid ? nlohmann::json(*entry.uid) : nlohmann::json()},
          {"gid", kDomainGid},
          {"confirmed", timeOrNull(entry.confirmed)},
          {"verifier", entry.verifier},
          {"verifier_since", timeOrNull(entry.verifierSince)},
          {"failures", entry.failures},
          {"locked_until", timeOrNull(entry.lockedUntil)}};
}

ForgetReason reasonOf(const nlohmann::json& msg) {
  const auto reason = msg.find("reason");
  return reason != msg.end() && *reason == forget_reason::Revoked ? ForgetReason::Revoked
                                                                  : ForgetReason::Administrator;
}

} // namespace

nlohmann::json UsersHandler::operator()(const nlohmann::json&) {
  try {
    auto users = nlohmann::json::array();
    for (const auto& entry :
         users_.list(OfflineSignInPolicy::fromSettings(settings_), secondsSinceEpoch())) {
      users.push_back(listed(entry));
    }
    return {{"status", true}, {"users", std::move(users)}};
  } catch (const std::exception& e) {
    LOG(error) << "UsersHandler failed. : " << e.what();
    return failureReply(e.what());
  }
}

nlohmann::json ForgetHandler::operator()(const nlohmann::json& msg) {
  try {
    const auto name = stringMember(msg, "name");
    // Refused before the name reaches the log, the store or a command.
    if (!isValidQualifiedUserName(name)) {
      throw std::runtime_error("invalid user name");
    }
    part_.forget(name, reasonOf(msg));
    return {{"status", true}};
  } catch (const std::exception& e) {
    const auto text = failureText(e);
    LOG(error) << "ForgetHandler failed. : " << text;
    return failureReply(text);
  }
}

} // namespace quorvex::agent
