/*
 * record puts each latency in a bucket for its second, raises that second's maximum and adds to
 * the running totals. read sums the buckets over the window ending at a given second and walks the
 * cumulative counts to reach each quantile's bucket. bucketOf and upperBound map between
 * nanoseconds and bucket indexes.
 */
#include "core/latency_window.h"

#include <algorithm>
#include <cmath>

namespace quorvex::agent {

namespace {

// The smallest count whose share of `count` reaches q.
std::uint64_t rankOf(double q, std::uint64_t count) {
  // With q 0.99 and count 150, ceil(148.5) gives rank 149.
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count)));
  return std::clamp<std::uint64_t>(rank, 1, count);
}

constexpr std::uint64_t kMaxFigure = 0xffffffffULL;

} // namespace

std::size_t LatencyWindow::bucketOf(std::uint64_t nanoseconds) {
  if (nanoseconds < (1ULL << kFirstOctave)) {
    return 0;
  }
  const auto top = static_cast<unsigned>(63 - __builtin_clzll(nanoseconds));
  if (top >= kFirstOctave + kOctaves) {
    return kBuckets - 1;
  }
  // The two bits below the top one split the doubling in four.
  const auto quarter = static_cast<std::size_t>((nanoseconds >> (top - 2)) & 3);
  // For 1500 ns the top bit is 10 and the next two bits are 01, so the bucket is 1 + 0*4 + 1 = 2.
  return 1 + (top - kFirstOctave) * 4 + quarter;
}

std::uint64_t LatencyWindow::upperBound(std::size_t bucket) {
  if (bucket == 0) {
    return 1ULL << kFirstOctave;
  }
  const auto top = kFirstOctave + static_cast<unsigned>((bucket - 1) / 4);
  const auto quarter = static_cast<std::uint64_t>((bucket - 1) % 4);
  // Bucket 2 ends at (5+1) << 8 = 1536 ns, just above the 1500 ns it holds.
  return (5 + quarter) << (top - 2);
}

void LatencyWindow::record(std::chrono::nanoseconds latency, std::int64_t second) {
  // A negative latency counts as 0. The maximum is kept in microseconds rounded up and capped at
  // kMaxFigure, so 1500 ns becomes 2 us.
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count()));
  buckets_[bucketOf(nanoseconds)].add(second);
  longest_.raise(second, std::min(kMaxFigure, (nanoseconds + 999) / 1000));
  totalCount_.fetch_add(1, std::memory_order_relaxed);
  totalNanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

LatencyWindow::Summary LatencyWindow::read(std::int64_t second) const {
  Summary summary;
  summary.totalCount = totalCount_.load(std::memory_order_relaxed);
  summary.totalSum = std::chrono::nanoseconds(
      static_cast<std::int64_t>(totalNanoseconds_.load(std::memory_order_relaxed)));
  const auto first = std::max<std::int64_t>(0, second - SecondSlots::kSeconds + 1);
  std::array<std::uint64_t, kBuckets> counts{};
  std::uint64_t longest = 0;
  for (auto s = first; s <= second; ++s) {
    for (std::size_t b = 0; b < kBuckets; ++b) {
      counts[b] += buckets_[b].at(s);
    }
    longest = std::max(longest, longest_.at(s));
  }
  for (const auto count : counts) {
    summary.count += count;
  }
  // With nothing in the window, the quantiles and the maximum stay empty, and rankOf is never
  // called with a zero count.
  if (summary.count == 0) {
    return summary;
  }
  const std::chrono::nanoseconds max(static_cast<std::int64_t>(longest * 1000));
  const auto quantile = [&](double q) {
    const auto rank = rankOf(q, summary.count);
    std::uint64_t seen = 0;
    std::size_t bucket = 0;
    while ((seen += counts[bucket]) < rank) {
      ++bucket;
    }
    // If every reply took at most 1 us, bucket 0's bound of 1024 ns is cut to the 1000 ns maximum.
    return std::min(max, std::chrono::nanoseconds(static_cast<std::int64_t>(upperBound(bucket))));
  };
  summary.p50 = quantile(0.5);
  summary.p99 = quantile(0.99);
  summary.max = max;
  return summary;
}

} // namespace quorvex::agent
