#include "server/service_handlers.h"

#include "server/account_handlers.h"
#include "server/cache_handlers.h"
#include "server/membership_handlers.h"
#include "local_client/protocol.h"
#include "server/status_handler.h"
#include "server/task_handlers.h"

namespace quorvex::agent {

namespace {

// Lookup and Login are open to every local user, since every process resolves names and the
// display manager's helpers authenticate; every other type changes the machine or acts for a
// signed-in user.
constexpr bool kRootOnly = true;
constexpr bool kAnyUser = false;

template <typename H> Handler* make() {
  return new H;
}

} // namespace

const RequestTable& requestTable() {
  static const RequestTable table = {
      {request_type::Join, kRootOnly, make<JoinHandler>},
      {request_type::Disjoin, kRootOnly, make<DisjoinHandler>},
      {request_type::Login, kAnyUser, make<LoginHandler>},
      {request_type::Logout, kRootOnly, make<LogoutHandler>},
      {request_type::Lookup, kAnyUser, make<LookupHandler>},
      {request_type::Update, kRootOnly, make<UpdateHandler>},
      {request_type::ConnectWebsocket, kRootOnly, make<ConnectWebsocketHandler>},
      {request_type::Timer, kRootOnly, make<TimerHandler>},
      {request_type::Install, kRootOnly, make<InstallHandler>},
      {request_type::OpenSession, kRootOnly, make<OpenSessionHandler>},
      {request_type::Status, kRootOnly, make<StatusHandler>},
      {request_type::Users, kRootOnly, make<UsersHandler>},
      {request_type::Forget, kRootOnly, make<ForgetHandler>},
  };
  return table;
}

} // namespace quorvex::agent
