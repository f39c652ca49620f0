// Handlers of the requests that start background work: each answers {"status": true} at once
// and queues its task on the serial task queue, where tasks run one after the other in posting
// order.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

class NetworkManager;
class TaskQueue;

// A handler that queues its request's work; the queue must outlive it.
class TaskHandler : public Handler {
public:
  explicit TaskHandler(TaskQueue& tasks) : tasks_(tasks) {}

protected:
  TaskQueue& tasks_;
};

// {"type":"Update"}: download pending operating-system updates.
class UpdateHandler : public TaskHandler {
public:
  using TaskHandler::TaskHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Install","target":"<package names separated by single spaces>"}
class InstallHandler : public TaskHandler {
public:
  using TaskHandler::TaskHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"ConnectWebsocket"}: open the link to the management backend unless it is up.
class ConnectWebsocketHandler : public TaskHandler {
public:
  ConnectWebsocketHandler(TaskQueue& tasks, NetworkManager& network)
      : TaskHandler(tasks), network_(network) {}
  nlohmann::json operator()(const nlohmann::json& msg) override;

private:
  NetworkManager& network_;
};

// {"type":"Timer","hrs":h,"mins":m,"secs":s}: hold the task queue's thread that long.
class TimerHandler : public TaskHandler {
public:
  using TaskHandler::TaskHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
