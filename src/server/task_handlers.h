// Handlers of the requests that start background work: each answers {"status": true} at once
// and queues its task on the registry's single worker thread, where tasks run one after the
// other in posting order.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

// {"type":"Update"}: download pending operating-system updates.
class UpdateHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Install","target":"<package names separated by single spaces>"}
class InstallHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"ConnectWebsocket"}: open the link to the management backend unless it is up.
class ConnectWebsocketHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Timer","hrs":h,"mins":m,"secs":s}: hold the worker thread that long.
class TimerHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
