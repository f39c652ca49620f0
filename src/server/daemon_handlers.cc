/*
 * Builds each request handler on demand from the daemon parts held in Parts. Each call returns a
 * new handler bound by reference to the shared parts, so handlers see their current state.
 * Handlers that share a part, such as login and forget on LoginManager, act on the same object.
 */
#include "server/daemon_handlers.h"

#include "link/network_manager.h"
#include "server/account_handlers.h"
#include "server/cache_handlers.h"
#include "server/membership_handlers.h"
#include "server/task_handlers.h"

namespace quorvex::agent {

std::unique_ptr<Handler> DaemonHandlers::join() const {
  // Join and disjoin both work through the same JoinManager.
  return std::make_unique<JoinHandler>(parts_.join);
}

std::unique_ptr<Handler> DaemonHandlers::disjoin() const {
  return std::make_unique<DisjoinHandler>(parts_.join);
}

std::unique_ptr<Handler> DaemonHandlers::login() const {
  return std::make_unique<LoginHandler>(parts_.login);
}

std::unique_ptr<Handler> DaemonHandlers::logout() const {
  return std::make_unique<LogoutHandler>(parts_.sessions);
}

std::unique_ptr<Handler> DaemonHandlers::lookup() const {
  // The lambda holds a reference to the NetworkManager, so the link state is read each time the
  // lambda is called, not when the handler is made.
  return std::make_unique<LookupHandler>(
      parts_.lookups, [&network = parts_.network] { return network.getServerConnected(); },
      parts_.settings);
}

std::unique_ptr<Handler> DaemonHandlers::update() const {
  return std::make_unique<UpdateHandler>(parts_.tasks);
}

std::unique_ptr<Handler> DaemonHandlers::connectWebsocket() const {
  return std::make_unique<ConnectWebsocketHandler>(parts_.tasks, parts_.network);
}

std::unique_ptr<Handler> DaemonHandlers::timer() const {
  return std::make_unique<TimerHandler>(parts_.tasks);
}

std::unique_ptr<Handler> DaemonHandlers::install() const {
  // Update, connectWebsocket, timer and install all go through the one TaskQueue.
  return std::make_unique<InstallHandler>(parts_.tasks);
}

std::unique_ptr<Handler> DaemonHandlers::openSession() const {
  return std::make_unique<OpenSessionHandler>(parts_.sessions);
}

std::unique_ptr<Handler> DaemonHandlers::status() const {
  return std::make_unique<StatusHandler>(parts_.status);
}

std::unique_ptr<Handler> DaemonHandlers::users() const {
  return std::make_unique<UsersHandler>(parts_.users, parts_.settings);
}

std::unique_ptr<Handler> DaemonHandlers::forget() const {
  return std::make_unique<ForgetHandler>(parts_.login);
}

} // namespace quorvex::agent
