// How long the agent waits before its next attempt to reach the backend's websocket, and the
// count of failed attempts that decides it.
//
// A fleet of agents that lost the backend at the same moment must not come back in step: every
// wait is drawn at random, and the waits grow while attempts keep failing, up to a cap. A lost
// link is tried again after 0 to 3 s; after the k-th failed attempt in a row the next one waits
// b/2 (rounded up) to b seconds, b = min(30, 3 × 2^(k−1)): 2–3, 3–6, 6–12, 12–24, then 15–30.
// The count starts again only once a link has stayed up for 60 s, so a backend that accepts
// links and drops them soon after does not bring the short waits back.
//
// A busy backend may refuse the upgrade and say when to come back (Retry-After): the agent then
// waits the longer of that and its own wait, plus up to a tenth more at random so that agents
// told the same second do not all come back in it, and never more than 600 s. The refusal
// counts as a failed attempt like any other.
//
// Time and the random draws are inputs, so the rhythm can be replayed without sleeping.
#pragma once

#include <chrono>

namespace quorvex::agent {

class ReconnectBackoff {
public:
  using Clock = std::chrono::steady_clock;

  // How long a link must stay up for the count of failed attempts to start again.
  static constexpr std::chrono::seconds kSteadyLink{60};
  // The longest wait of the agent's own.
  static constexpr unsigned kCapSeconds = 30;
  // The longest wait, a backend's Retry-After included.
  static constexpr unsigned kLongestSeconds = 600;

  // Whole seconds to wait before the next attempt. `failures` is the number of consecutive
  // failed attempts this wait follows, 0 for the wait right after a lost link; `draw` is a
  // uniform random number in [0, 1) that picks the wait within its range.
  static unsigned waitSeconds(unsigned failures, double draw);
  // The wait when the backend asked for `retryAfter` seconds and the agent's own is `own`: the
  // longer of the two plus 0 to a tenth of it (whole seconds, picked by `draw` in [0, 1)), at
  // most kLongestSeconds.
  static unsigned withRetryAfter(unsigned own, unsigned retryAfter, double draw);

  // The link came up at `now`.
  void linkUp(Clock::time_point now);
  // The link that came up went down at `now`; returns the wait before the next attempt.
  unsigned linkLost(Clock::time_point now, double draw);
  // An attempt failed (no connection, failed or refused opening handshake); returns the wait
  // before the next attempt.
  unsigned attemptFailed(double draw);
  // A busy backend refused the upgrade and asked for `retryAfter` seconds: a failed attempt
  // whose wait is withRetryAfter(own wait, retryAfter, `extra`).
  unsigned attemptRefused(unsigned retryAfter, double draw, double extra);

  unsigned failures() const { return failures_; }

private:
  unsigned failures_ = 0;
  bool up_ = false;
  Clock::time_point upSince_{};
};

} // namespace quorvex::agent
