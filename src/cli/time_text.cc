/*
 * Formats times and ages for the reports. utcTime renders a JSON integer of epoch seconds through
 * gmtime_r and strftime. ageText splits a span into its two largest units.
 */
#include "cli/time_text.h"

#include <time.h>

#include <utility>

namespace quorvex::zebctl {

std::string utcTime(const nlohmann::json& seconds) {
  // Only JSON integers are accepted; 1.5 or a string gives "unknown".
  if (!seconds.is_number_integer()) {
    return "unknown";
  }
  const auto value = static_cast<time_t>(seconds.get<std::int64_t>());
  tm parts{};
  char text[32];
  if (::gmtime_r(&value, &parts) == nullptr ||
      ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "unknown";
  }
  return text;
}

std::string ageText(std::int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const std::pair<std::int64_t, const char*> units[] = {
      {86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  // The loop stops before the last unit, so units[i + 1] always exists. For example, 3700 s first
  // meets 3600 and gives "1h 1m", because the remainder is 100 and 100 / 60 is 1. A span under 60
  // s falls through to "12s".
  for (std::size_t i = 0; i + 1 < std::size(units); ++i) {
    const auto [size, name] = units[i];
    if (seconds >= size) {
      const auto [smaller, smallerName] = units[i + 1];
      return std::to_string(seconds / size) + name + " " +
             std::to_string(seconds % size / smaller) + smallerName;
    }
  }
  return std::to_string(seconds) + "s";
}

} // namespace quorvex::zebctl
