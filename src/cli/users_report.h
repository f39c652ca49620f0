// How zebctl shows the daemon's Users reply: one line per cached user for a person, or one JSON
// object for a script. Pure functions of the reply (and of the time, for ages).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvex::zebctl {

// Per user: the name, uid, gid, when the backend last confirmed the record, the verifier's age
// ("none" without one), the failed offline sign-ins in a row and, while locked out, until when.
// `now` is seconds since the epoch. "no cached users" for an empty list.
std::string usersText(const nlohmann::json& reply, std::int64_t now);

// The reply without its "status" member, compact, on one line.
std::string usersJson(const nlohmann::json& reply);

} // namespace quorvex::zebctl
