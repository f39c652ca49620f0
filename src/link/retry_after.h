// What a backend that refused the websocket upgrade asks of the next attempt: its "Retry-After"
// header, a number of seconds or an HTTP date, read as a whole number of seconds from now.
//
// Only a refusal that says the backend is busy (429 Too Many Requests, 503 Service Unavailable)
// is read for it. A value that is not a number of seconds or an HTTP date, a negative number, a
// date in the past, or a wait beyond kLongest is not a pace the agent follows: it is read as
// absent, and the agent's own waits alone decide. A backend that wants a longer pause than the
// agent's longest wait is held to that wait by ReconnectBackoff, not here.
//
// The time is an input, so a date is read the same way in a test as on a workstation.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quorvex::agent {

class RetryAfter {
public:
  using Clock = std::chrono::system_clock;

  // Beyond a day a wait is no pace but a mistake: a time stamp sent where seconds belong, or a
  // clock far from ours.
  static constexpr std::chrono::seconds kLongest{24 * 3600};

  // Whether a refusal with this HTTP status is read for a Retry-After.
  static bool asksToWait(unsigned status);

  // The whole seconds to wait that `value` asks for at `now` (a date's fraction of a second is
  // rounded up), or nullopt when it is read as absent.
  static std::optional<std::chrono::seconds> read(std::string_view value, Clock::time_point now);

  // The moment an HTTP date names (the preferred form "Sun, 06 Nov 1994 08:49:37 GMT", or one of
  // the two older forms every reader must still take), or nullopt when `text` is none of them
  // or names a moment the clock cannot hold (before 1677 or after 2262).
  static std::optional<Clock::time_point> date(std::string_view text);
};

} // namespace quorvex::agent
