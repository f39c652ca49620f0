// Handler of the request that reports the agent's state to the administrator: membership, the
// backend link, the identity server, the offline cache and its lock-outs, the version.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

// {"type":"Status"} -> {"status":true,"domain":"<name, empty when not joined>","joined":bool,
// "joined_since":<seconds since the epoch, null when unknown>,"backend_link":"up"|"down",
// "backend_link_since":<seconds>,"identity_server_reachable":bool,"cached_users":<users with an
// offline verifier>, "locked_out_users":[<at most kMaxListedUsers names,
// sorted>],"locked_out_count":<count>, "store_writable":bool,"store_failure_since":<seconds, null
// while writable>,"store_failure":"<reason, null while writable>","version":"<daemon version>"}.
// Runs on a worker: it tries to connect to the identity server.
class StatusHandler : public BlockingHandler {
public:
  // Keeps the reply well below what a local client accepts.
  static constexpr std::size_t kMaxListedUsers = 100;

  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
