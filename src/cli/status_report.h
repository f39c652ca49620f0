// How zebctl shows the daemon's Status reply: lines for a person, or one JSON object for a
// script. Pure functions of the reply.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvex::zebctl {

// One "name: value" line per fact, times in UTC (ISO 8601), a missing or unusable member shown
// as "unknown"; then the "health:" block, one indented line per figure (counts since the
// daemon's start and over the last 60 s).
std::string statusText(const nlohmann::json& reply);

// The reply without its "status" member, compact, on one line.
std::string statusJson(const nlohmann::json& reply);

} // namespace quorvex::zebctl
