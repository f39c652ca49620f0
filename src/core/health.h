// What the daemon counts about its own work, for its administrator (the Status reply) and a
// fleet's monitoring (the metrics file): look-ups by source and their latency, sign-ins by
// outcome, the link to the backend, pushed messages by kind, and the store's writes. The parts
// are handed small callbacks that end here; recording is a few relaxed atomic operations on the
// caller's thread, with no lock and no allocation, so that a look-up does not feel it. Any
// thread.
#pragma once

#include "core/client_export.h"
#include "core/latency_window.h"
#include "core/minute_count.h"
#include "local_client/health_report.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvex::agent {

class ZEB_EXPORT Health {
public:
  using Clock = std::chrono::steady_clock;

  // startedAt: the daemon's start, in seconds since the epoch. storePending: how many writes
  // wait to be made again (called by report).
  Health(std::int64_t startedAt, std::function<std::uint64_t()> storePending);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // A look-up's record was handed out, or its reply was a failure.
  void lookupAnswered(LookupSource source, Clock::time_point now = Clock::now());
  // A look-up's reply was written, `latency` after its request arrived.
  void lookupReplied(Clock::duration latency, Clock::time_point now = Clock::now());
  void signedIn(SignInOutcome outcome, Clock::time_point now = Clock::now());
  // The link to the backend came up or went down (a drop when it was up).
  void linkChanged(bool up, Clock::time_point now = Clock::now());
  void pushed(PushedKind kind, Clock::time_point now = Clock::now());
  // A write of the store or the configuration failed.
  void storeWriteFailed(Clock::time_point now = Clock::now());

  HealthReport report(Clock::time_point now = Clock::now()) const;

private:
  static std::int64_t secondOf(Clock::time_point now);

  const std::int64_t startedAt_;
  std::function<std::uint64_t()> storePending_;
  std::array<MinuteCount, kLookupSourceNames.size()> lookups_;
  LatencyWindow latency_;
  std::array<MinuteCount, kSignInOutcomeNames.size()> signIns_;
  MinuteCount linkDrops_;
  std::atomic<bool> linkUp_{false};
  std::atomic<Clock::rep> linkUpSince_{0};
  std::array<MinuteCount, kPushedKindNames.size()> pushed_;
  MinuteCount storeWriteFailures_;
};

} // namespace quorvex::agent
