/*
 * Builds the Status reply from the daemon's parts, with one helper per area filling its own fields
 * of the same StatusReply. Only the identity-server check opens a connection, bounded at two
 * seconds; the other calls read from the parts. The helpers run in a fixed order but write
 * separate fields.
 */
#include "server/status_handler.h"

#include "core/catch_up.h"
#include "core/health.h"
#include "core/settings.h"
#include "core/store_health.h"
#include "core/wall_clock.h"
#include "link/network_manager.h"
#include "local_client/setting_keys.h"
#include "local_client/version.h"
#include "membership/join_manager.h"
#include "server/daemon_parts.h"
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
  // A host or port that is not a string counts as unreachable without a probe.
  return host.is_string() && port.is_string() &&
         acceptsConnections(host.get<std::string>(), port.get<std::string>(), kIdentityProbeBound);
}

void membership(const JoinManager& join, StatusReply& status) {
  const bool joined = join.isJoined();
  // An agent that is not joined reports an empty domain; joinedSince is copied either way.
  status.domain = joined ? join.getDomain() : std::string();
  status.joined = joined;
  status.joinedSince = join.joinedSince();
}

void lockOuts(const UserStore& users, const Settings& settings, StatusReply& status) {
  auto names = users.lockedOut(OfflineSignInPolicy::fromSettings(settings), secondsSinceEpoch());
  // The count is taken before trimming, so with 250 locked-out users the reply lists the first 100
  // names in sorted order but reports 250.
  status.lockedOutCount = names.size();
  std::sort(names.begin(), names.end());
  names.resize(std::min(names.size(), kMaxListedLockedOutUsers));
  status.lockedOutUsers = std::move(names);
}

void store(const StoreHealth& health, const CatchUp& pending, StatusReply& status) {
  const auto failure = health.failure();
  status.storeWritable = !failure;
  if (failure) {
    // since and reason are filled only while the store has a failure.
    status.storeFailureSince = failure->since;
    status.storeFailure = failure->reason;
  }
  status.storePending = pending.pending();
}

} // namespace

StatusReply agentStatus(const DaemonParts& parts) {
  StatusReply status;
  membership(parts.join, status);
  lockOuts(parts.users, parts.settings, status);
  store(parts.storeHealth, parts.pending, status);
  status.backendLink = parts.network.getServerConnected() ? "up" : "down";
  status.backendLinkSince = parts.network.linkSince();
  status.identityServerReachable = identityServerReachable(parts.settings);
  status.cachedUsers = parts.users.verifierCount();
  status.version = agentVersion();
  status.health = parts.health.report();
  return status;
}

} // namespace quorvex::agent
