// Handler of the request that reports the agent's state to the administrator: membership, the
// backend link, the identity server, the offline cache and its lock-outs, the store, the version.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

class CatchUp;
class JoinManager;
class NetworkManager;
class Settings;
class StoreHealth;
class UserStore;

// Where the state comes from; all must outlive the handler.
struct StatusSources {
  const Settings& settings;
  JoinManager& join;
  NetworkManager& network;
  const UserStore& users;
  StoreHealth& store;
  // What could not be written yet.
  const CatchUp& pending;
};

// {"type":"Status"} -> {"status":true,"domain":"<name, empty when not joined>","joined":bool,
// "joined_since":<seconds since the epoch, null when unknown>,"backend_link":"up"|"down",
// "backend_link_since":<seconds>,"identity_server_reachable":bool,"cached_users":<users with an
// offline verifier>, "locked_out_users":[<at most kMaxListedUsers names,
// sorted>],"locked_out_count":<count>, "store_writable":bool,"store_failure_since":<seconds, null
// while writable>,"store_failure":"<reason, null while writable>","store_pending":[<what is still
// to be written: document names, "configuration">],"version":"<daemon version>"}.
// It tries to connect to the identity server.
class StatusHandler : public Handler {
public:
  // Keeps the reply well below what a local client accepts.
  static constexpr std::size_t kMaxListedUsers = 100;

  explicit StatusHandler(StatusSources sources) : sources_(sources) {}
  nlohmann::json operator()(const nlohmann::json& msg) override;

private:
  StatusSources sources_;
};

} // namespace quorvex::agent
