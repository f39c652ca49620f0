// The daemon's request handlers, each handed the parts of the daemon it serves requests with.
#pragma once

#include "core/client_export.h"
#include "server/request_table.h"
#include "server/status_handler.h"

namespace quorvex::agent {

class JoinManager;
class LoginManager;
class NetworkManager;
class SessionManager;
class Settings;
class TaskQueue;
class UserLookup;
class UserStore;

class ZEB_EXPORT DaemonHandlers : public HandlerFactory {
public:
  // The daemon's parts the handlers use; all must outlive the handlers.
  struct Parts {
    const Settings& settings;
    JoinManager& join;
    LoginManager& login;
    SessionManager& sessions;
    UserLookup& lookups;
    UserStore& users;
    NetworkManager& network;
    TaskQueue& tasks;
    StatusSources status;
  };

  explicit DaemonHandlers(Parts parts) : parts_(parts) {}

  std::unique_ptr<Handler> join() const override;
  std::unique_ptr<Handler> disjoin() const override;
  std::unique_ptr<Handler> login() const override;
  std::unique_ptr<Handler> logout() const override;
  std::unique_ptr<Handler> lookup() const override;
  std::unique_ptr<Handler> update() const override;
  std::unique_ptr<Handler> connectWebsocket() const override;
  std::unique_ptr<Handler> timer() const override;
  std::unique_ptr<Handler> install() const override;
  std::unique_ptr<Handler> openSession() const override;
  std::unique_ptr<Handler> status() const override;
  std::unique_ptr<Handler> users() const override;
  std::unique_ptr<Handler> forget() const override;

private:
  Parts parts_;
};

} // namespace quorvex::agent
