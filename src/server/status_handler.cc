#include "server/status_handler.h"

#include "core/catch_up.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/store_health.h"
#include "core/wall_clock.h"
#include "link/network_manager.h"
#include "local_client/setting_keys.h"
#include "membership/join_manager.h"
#include "server/tcp_probe.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_store.h"

#include <algorithm>

namespace quorvex::agent {

namespace {

// Short, so that a status report stays quick when the identity server does not answer.
constexpr std::chrono::milliseconds kIdentityProbeBound{2000};

bool identityServerReachable(const Settings& settings) {
  const auto host = settings.getSetting(setting::KeycloakServerIP);
  const auto port = settings.getSetting(setting::KeycloakServerPort);
  return host.is_string() && port.is_string() &&
         acceptsConnections(host.get<std::string>(), port.get<std::string>(), kIdentityProbeBound);
}

nlohmann::json membership(const JoinManager& join) {
  const bool joined = join.isJoined();
  const auto since = join.joinedSince();
  return {{"domain", joined ? join.getDomain() : std::string()},
          {"joined", joined},
          {"joined_since", since ? nlohmann::json(*since) : nlohmann::json()}};
}

nlohmann::json lockOuts(const UserStore& store, const Settings& settings) {
  auto users = store.lockedOut(OfflineSignInPolicy::fromSettings(settings), secondsSinceEpoch());
  const auto count = users.size();
  std::sort(users.begin(), users.end());
  users.resize(std::min(count, StatusHandler::kMaxListedUsers));
  return {{"locked_out_users", users}, {"locked_out_count", count}};
}

nlohmann::json store(const StoreHealth& health, const CatchUp& pending) {
  const auto failure = health.failure();
  nlohmann::json state = {{"store_pending", pending.pending()}};
  if (!failure) {
    state.update(
        {{"store_writable", true}, {"store_failure_since", nullptr}, {"store_failure", nullptr}});
    return state;
  }
  state.update({{"store_writable", false},
                {"store_failure_since", failure->since},
                {"store_failure", failure->reason}});
  return state;
}

} // namespace

nlohmann::json StatusHandler::operator()(const nlohmann::json&) {
  try {
    const auto& network = sources_.network;
    auto reply = membership(sources_.join);
    reply.update(lockOuts(sources_.users, sources_.settings));
    reply.update(store(sources_.store, sources_.pending));
    reply["status"] = true;
    reply["backend_link"] = network.getServerConnected() ? "up" : "down";
    reply["backend_link_since"] = network.linkSince();
    reply["identity_server_reachable"] = identityServerReachable(sources_.settings);
    reply["cached_users"] = sources_.users.verifierCount();
    reply["version"] = ZEB_AGENT_VERSION;
    return reply;
  } catch (const std::exception& e) {
    LOG(error) << "StatusHandler failed. : " << e.what();
    return failureReply(e.what());
  }
}

} // namespace quorvex::agent
