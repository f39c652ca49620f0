/*
 * Records the daemon's counts into per-kind minute counters and a latency window, each keyed by
 * the current steady-clock second. report assembles them into a HealthReport on demand. Every
 * recorder converts its time point with secondOf before adding, so report reads each window at the
 * same second. The link state alone is kept in its own pair of atomics.
 */
#include "core/health.h"

namespace quorvex::agent {

namespace {

// Reads every counter of an array at one second, giving the report's per-kind counts in the same
// index order as the array.
template <typename Counts, std::size_t N>
std::array<WindowCount, N> readAll(const std::array<Counts, N>& counts, std::int64_t second) {
  std::array<WindowCount, N> read{};
  for (std::size_t i = 0; i < N; ++i) {
    read[i] = counts[i].read(second);
  }
  return read;
}

std::optional<double> seconds(const std::optional<std::chrono::nanoseconds>& latency) {
  if (!latency) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(*latency).count();
}

} // namespace

Health::Health(std::int64_t startedAt, std::function<std::uint64_t()> storePending)
    : startedAt_(startedAt), storePending_(std::move(storePending)) {}

// Whole seconds on the steady clock, which is what the counters are keyed by; this is not the wall
// time that startedAt_ holds.
std::int64_t Health::secondOf(Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void Health::lookupAnswered(LookupSource source, Clock::time_point now) {
  lookups_[kindIndex(source)].add(secondOf(now));
}

void Health::lookupReplied(Clock::duration latency, Clock::time_point now) {
  latency_.record(std::chrono::duration_cast<std::chrono::nanoseconds>(latency), secondOf(now));
}

void Health::signedIn(SignInOutcome outcome, Clock::time_point now) {
  signIns_[kindIndex(outcome)].add(secondOf(now));
}

void Health::linkChanged(bool up, Clock::time_point now) {
  if (up) {
    linkUpSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // exchange returns the previous state, so a drop is counted only on a change from up to down,
  // and repeated downs count once. Each call with up restarts linkUpSince_.
  if (linkUp_.exchange(up) && !up) {
    linkDrops_.add(secondOf(now));
  }
}

void Health::pushed(PushedKind kind, Clock::time_point now) {
  pushed_[kindIndex(kind)].add(secondOf(now));
}

void Health::storeWriteFailed(Clock::time_point now) {
  storeWriteFailures_.add(secondOf(now));
}

HealthReport Health::report(Clock::time_point now) const {
  const auto second = secondOf(now);
  HealthReport report;
  report.since = startedAt_;
  report.lookups = readAll(lookups_, second);
  const auto latency = latency_.read(second);
  report.lookupLatency = {{latency.totalCount, latency.count},
                          std::chrono::duration<double>(latency.totalSum).count(),
                          seconds(latency.p50),
                          seconds(latency.p99),
                          seconds(latency.max)};
  report.signIns = readAll(signIns_, second);
  report.linkDrops = linkDrops_.read(second);
  if (linkUp_.load()) {
    // linkUpSince_ holds the steady clock's raw tick count, which is rebuilt here into a time
    // point.
    const Clock::time_point since(Clock::duration(linkUpSince_.load(std::memory_order_relaxed)));
    report.linkUpSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  }
  report.pushedMessages = readAll(pushed_, second);
  // An empty callback reports zero pending writes.
  report.storeWritesPending = storePending_ ? storePending_() : 0;
  report.storeWriteFailures = storeWriteFailures_.read(second);
  return report;
}

} // namespace quorvex::agent
