// The latency of replies over the last 60 s, for its quantiles, kept without a lock or an
// allocation on the thread that records it: per second, a histogram of fixed log-spaced buckets
// (four to each doubling, from 1 us to about 2 min) and the longest latency; since the start,
// the count and the sum. A quantile is the upper bound of the bucket it falls in (at most a
// quarter above the true value), never above the longest latency seen.
#pragma once

#include "core/minute_count.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvex::agent {

class LatencyWindow {
public:
  // Below 2^10 ns, then four buckets to each doubling up to 2^37 ns; longer ones go in the last.
  static constexpr unsigned kFirstOctave = 10;
  static constexpr unsigned kOctaves = 27;
  static constexpr std::size_t kBuckets = 1 + kOctaves * 4;

  // `second`: whole seconds of a steady clock.
  void record(std::chrono::nanoseconds latency, std::int64_t second);

  struct Summary {
    // Over the 60 s up to `second`.
    std::uint64_t count = 0;
    std::optional<std::chrono::nanoseconds> p50, p99, max;
    // Since the start.
    std::uint64_t totalCount = 0;
    std::chrono::nanoseconds totalSum{0};
  };
  Summary read(std::int64_t second) const;

  // The bucket of a latency, and the longest latency a bucket holds.
  static std::size_t bucketOf(std::uint64_t nanoseconds);
  static std::uint64_t upperBound(std::size_t bucket);

private:
  std::array<SecondSlots, kBuckets> buckets_{};
  // The longest latency of each second, in microseconds (rounded up).
  SecondSlots longest_;
  std::atomic<std::uint64_t> totalCount_{0};
  std::atomic<std::uint64_t> totalNanoseconds_{0};
};

} // namespace quorvex::agent
