// The daemon's request types, one row each: the name, who may send it, where it runs, whether an
// unprivileged caller's requests of it are rate-limited, how its failures are told, and the
// function that makes its handler from the daemon's parts. The registry, the caller check, the
// rate limit, the choice of thread and the tests all read this one table.
#pragma once

#include "core/client_export.h"
#include "core/log.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvex::agent {

class Handler;
struct DaemonParts;

// Who may send requests of a type.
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

// How a failure of a type's handler is told: a log line (`line` followed by the failure's text,
// at `severity`; none when `line` is empty) and a reply that carries the text, or (`described`
// false) one that says no more than {"status":false}.
struct FailureReport {
  Severity severity = Severity::error;
  std::string_view line;
  bool described = true;
};

struct RequestType {
  std::string_view name;
  Sender sender;
  Runs runs;
  // Whether an unprivileged caller's requests are held to the sign-in rate (SignInRateLimit).
  bool rateLimited;
  FailureReport failure;
  // Makes the handler of the type's requests, which uses the parts it is handed.
  std::unique_ptr<Handler> (*make)(DaemonParts& parts);
};
using RequestTable = std::vector<RequestType>;

// Every request type the daemon serves (its rows are in daemon_requests.cc).
ZEB_EXPORT const RequestTable& requestTable();
// The row of the type; nullptr when no type has the name.
ZEB_EXPORT const RequestType* findRequestType(std::string_view name);
// The row's place in the table.
std::size_t rowIndex(const RequestType& row);
// The row of the request type named Request::kType.
template <typename Request> const RequestType& rowOf() {
  return *findRequestType(Request::kType);
}

} // namespace quorvex::agent
