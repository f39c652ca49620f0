/*
 * Builds the table that maps each request type to the handler that serves it.
 */
#include "service_handlers.h"

#include "account_handlers.h"
#include "membership_handlers.h"
#include "protocol.h"
#include "status_handler.h"
#include "task_handlers.h"

namespace quorvex::agent {

// Each call allocates a new handler for each of the eleven types; Login and Lookup appear here
// alongside the types protocol.cc treats as privileged.
HandlerTable registeredHandlers() {
  return {
      {request_type::Join, new JoinHandler},
      {request_type::Disjoin, new DisjoinHandler},
      {request_type::Login, new LoginHandler},
      {request_type::Logout, new LogoutHandler},
      {request_type::Lookup, new LookupHandler},
      {request_type::Update, new UpdateHandler},
      {request_type::ConnectWebsocket, new ConnectWebsocketHandler},
      {request_type::Timer, new TimerHandler},
      {request_type::Install, new InstallHandler},
      {request_type::OpenSession, new OpenSessionHandler},
      {request_type::Status, new StatusHandler},
  };
}

} // namespace quorvex::agent
