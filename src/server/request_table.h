// The daemon's request types, one row each: the name, who may send it, where it runs, whether an
// unprivileged caller's requests of it are rate-limited, and which handler serves it. The
// registry, the caller check, the rate limit, the choice of thread and the tests all read this
// one table.
#pragma once

#include "core/client_export.h"
#include "server/service_handlers.h"

#include <memory>
#include <string_view>
#include <vector>

namespace quorvex::agent {

// Who may send requests of a type. Requests that the daemon's parts dispatch themselves are not
// checked.
enum class Sender {
  Root,
  // Every local user: every process resolves names, and the display manager's helpers
  // authenticate.
  AnyLocalUser,
};

// Where a request of a type is handled.
enum class Runs {
  // Answered at once on the request server's thread; its work is queued on the serial task queue.
  TaskQueue,
  // On the request workers: it waits on the network or runs a command.
  Workers,
  // From memory on the request server's thread when it can be, else on the look-up lane.
  LookupLane,
};

// Makes the handler of each request type. The daemon's (DaemonHandlers) hands its handlers the
// daemon's parts; a test or a fuzz target fills a registry with stand-ins of its own.
class HandlerFactory {
public:
  virtual ~HandlerFactory() = default;
  virtual std::unique_ptr<Handler> join() const = 0;
  virtual std::unique_ptr<Handler> disjoin() const = 0;
  virtual std::unique_ptr<Handler> login() const = 0;
  virtual std::unique_ptr<Handler> logout() const = 0;
  virtual std::unique_ptr<Handler> lookup() const = 0;
  virtual std::unique_ptr<Handler> update() const = 0;
  virtual std::unique_ptr<Handler> connectWebsocket() const = 0;
  virtual std::unique_ptr<Handler> timer() const = 0;
  virtual std::unique_ptr<Handler> install() const = 0;
  virtual std::unique_ptr<Handler> openSession() const = 0;
  virtual std::unique_ptr<Handler> status() const = 0;
  virtual std::unique_ptr<Handler> users() const = 0;
  virtual std::unique_ptr<Handler> forget() const = 0;
};

struct RequestType {
  std::string_view name;
  Sender sender;
  Runs runs;
  // Whether an unprivileged caller's requests are held to the sign-in rate (SignInRateLimit).
  bool rateLimited;
  std::unique_ptr<Handler> (HandlerFactory::*make)() const;
};
using RequestTable = std::vector<RequestType>;

// Every request type the daemon serves, in registration order.
const RequestTable& requestTable();
// The row of the type; nullptr when no type has the name.
const RequestType* findRequestType(std::string_view name);
// Whether only root may send requests of the type.
bool isPrivilegedType(std::string_view type);
// Every type's handler, made by `factory`, for the registry.
ZEB_EXPORT RegisteredHandlers makeHandlers(const HandlerFactory& factory);

} // namespace quorvex::agent
