#include "server/status_handler.h"
#include "local_client/setting_keys.h"

#include "core/context.h"
#include "core/document_store.h"
#include "core/log.h"
#include "core/store_health.h"
#include "link/network_manager.h"
#include "membership/join_manager.h"
#include "server/tcp_probe.h"
#include "sign_in/cache_manager.h"
#include "sign_in/offline_sign_in_records.h"

#include <algorithm>

namespace quorvex::agent {

namespace {

// Short, so that a status report stays quick when the identity server does not answer.
constexpr std::chrono::milliseconds kIdentityProbeBound{2000};

bool identityServerReachable() {
  const auto& context = AgentContext::getInstance();
  const auto host = context.getSetting(setting::KeycloakServerIP);
  const auto port = context.getSetting(setting::KeycloakServerPort);
  return host.is_string() && port.is_string() &&
         acceptsConnections(host.get<std::string>(), port.get<std::string>(), kIdentityProbeBound);
}

nlohmann::json membership() {
  const auto& join = JoinManager::getInstance();
  const bool joined = join.isJoined();
  const auto since = join.joinedSince();
  return {{"domain", joined ? join.getDomain() : std::string()},
          {"joined", joined},
          {"joined_since", since ? nlohmann::json(*since) : nlohmann::json()}};
}

nlohmann::json lockOuts() {
  auto users = OfflineSignInRecords::getInstance().lockedOut(OfflineSignInPolicy::fromSettings(),
                                                             OfflineSignInRecords::now());
  const auto count = users.size();
  std::sort(users.begin(), users.end());
  users.resize(std::min(count, StatusHandler::kMaxListedUsers));
  return {{"locked_out_users", users}, {"locked_out_count", count}};
}

nlohmann::json store() {
  const auto failure = agentStoreHealth().failure();
  if (!failure) {
    return {{"store_writable", true}, {"store_failure_since", nullptr}, {"store_failure", nullptr}};
  }
  return {{"store_writable", false},
          {"store_failure_since", failure->since},
          {"store_failure", failure->reason}};
}

} // namespace

nlohmann::json StatusHandler::operator()(const nlohmann::json&) {
  try {
    const auto& network = NetworkManager::getInstance();
    auto reply = membership();
    reply.update(lockOuts());
    reply.update(store());
    reply["status"] = true;
    reply["backend_link"] = network.getServerConnected() ? "up" : "down";
    reply["backend_link_since"] = network.linkSince();
    reply["identity_server_reachable"] = identityServerReachable();
    reply["cached_users"] = CacheManager::getInstance().verifierCount();
    reply["version"] = ZEB_AGENT_VERSION;
    return reply;
  } catch (const std::exception& e) {
    LOG(error) << "StatusHandler failed. : " << e.what();
    return failureReply(e.what());
  }
}

} // namespace quorvex::agent
