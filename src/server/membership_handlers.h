// Handlers of the requests that change domain membership: Join and Disjoin.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

// {"type":"Join","domain":...,"username":...,"password":...}
class JoinHandler : public BlockingHandler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Disjoin"}
class DisjoinHandler : public BlockingHandler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
