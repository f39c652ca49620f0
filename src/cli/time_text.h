// How zebctl shows times and ages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvex::zebctl {

// Seconds since the epoch as an ISO 8601 time in UTC ("2026-12-13T20:28:56Z"); "unknown" for a
// value that is not a whole number or not a time.
std::string utcTime(const nlohmann::json& seconds);

// A span of seconds in its two largest units ("3d 4h", "2h 5m", "4m 10s", "12s"); a negative span
// (a clock set back) is "0s".
std::string ageText(std::int64_t seconds);

} // namespace quorvex::zebctl
