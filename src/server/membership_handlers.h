// Handlers of the requests that change domain membership: Join and Disjoin.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

class JoinManager;

// A handler of the join manager's requests; the manager must outlive it.
class JoinRequestHandler : public Handler {
public:
  explicit JoinRequestHandler(JoinManager& join) : join_(join) {}

protected:
  JoinManager& join_;
};

// {"type":"Join","domain":...,"username":...,"password":...}
class JoinHandler : public JoinRequestHandler {
public:
  using JoinRequestHandler::JoinRequestHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Disjoin"}
class DisjoinHandler : public JoinRequestHandler {
public:
  using JoinRequestHandler::JoinRequestHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
