#include "link/reconnect_backoff.h"

#include <algorithm>
#include <cmath>

namespace quorvex::agent {

namespace {

constexpr unsigned kAfterLostLink = 3;
constexpr unsigned kFirstBound = 3;

// The upper end of the range after `failures` (at least 1) failed attempts: 3 × 2^(k−1),
// at most the cap. Past the cap the doubling stops, so a long run cannot overflow.
unsigned upperBound(unsigned failures) {
  unsigned bound = kFirstBound;
  for (unsigned k = 1; k < failures && bound < ReconnectBackoff::kCapSeconds; ++k) {
    bound *= 2;
  }
  return std::min(bound, ReconnectBackoff::kCapSeconds);
}

// A whole number from `low` to `high`, both included, picked by `draw` in [0, 1). A draw
// outside that interval is held to it, so rounding in the caller's generator cannot leave the
// range.
unsigned pick(unsigned low, unsigned high, double draw) {
  const double span = high - low + 1;
  const double offset = std::floor(std::clamp(draw, 0.0, 1.0) * span);
  return std::min(high, low + static_cast<unsigned>(offset));
}

} // namespace

unsigned ReconnectBackoff::waitSeconds(unsigned failures, double draw) {
  if (failures == 0) {
    return pick(0, kAfterLostLink, draw);
  }
  const unsigned high = upperBound(failures);
  return pick((high + 1) / 2, high, draw);
}

unsigned ReconnectBackoff::withRetryAfter(unsigned own, unsigned retryAfter, double draw) {
  const unsigned longer = std::min(std::max(own, retryAfter), kLongestSeconds);
  return std::min(pick(longer, longer + longer / 10, draw), kLongestSeconds);
}

void ReconnectBackoff::linkUp(Clock::time_point now) {
  up_ = true;
  upSince_ = now;
}

unsigned ReconnectBackoff::linkLost(Clock::time_point now, double draw) {
  if (up_ && now - upSince_ >= kSteadyLink) {
    failures_ = 0;
  }
  up_ = false;
  return waitSeconds(0, draw);
}

unsigned ReconnectBackoff::attemptFailed(double draw) {
  ++failures_;
  return waitSeconds(failures_, draw);
}

unsigned ReconnectBackoff::attemptRefused(unsigned retryAfter, double draw, double extra) {
  return withRetryAfter(attemptFailed(draw), retryAfter, extra);
}

} // namespace quorvex::agent
