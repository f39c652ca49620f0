// zebctl's one exchange with the daemon, and what a reply means for the exit status.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvex::zebctl {

// Sends the request to the daemon on its socket (or on 127.0.0.1:8549 when there is no socket)
// and stores its reply: kSucceeded, or the exit status after the reason on standard error (no
// daemon, an untrusted socket, no usable reply). The reply may be as long as a listing of every
// cached user.
int exchangeWithDaemon(const nlohmann::json& request, nlohmann::json& reply);

// Whether the reply is {"status": true, ...} or a look-up record.
bool isSuccess(const nlohmann::json& reply);

// Prints a reply as the plain commands do ("ok", the record, or the rest of the reply) and
// returns its exit status.
int report(const nlohmann::json& reply);

// Prints why a reply is not a success on standard error and returns its exit status: kRefused
// when the daemon refuses the caller, kFailed otherwise.
int reportFailure(const nlohmann::json& reply);

} // namespace quorvex::zebctl
