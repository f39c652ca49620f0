// A count of events since the daemon's start and over the last 60 s, kept without a lock or an
// allocation: a total, and a ring of 60 one-second slots, each tagged with its second. Adding is
// a few atomic operations on the caller's thread; nothing wakes up to age the slots: a slot from
// an earlier minute is simply not counted, and is reset by the next event that falls on it.
#pragma once

#include "local_client/health_report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace quorvex::agent {

// Seconds of a steady clock, packed with a figure of that second into one atomic word: the
// second in the high 32 bits, the figure in the low 32 (a second's count never comes near 2^32).
class SecondSlots {
public:
  static constexpr std::int64_t kSeconds = 60;

  // Adds one to the slot of `second`, starting it afresh when it held another second.
  void add(std::int64_t second) {
    update(second, [](std::uint64_t figure) { return figure + 1; });
  }
  // Raises the slot of `second` to `value` (at most 2^32-1) if it holds less.
  void raise(std::int64_t second, std::uint64_t value) {
    update(second, [value](std::uint64_t figure) { return figure < value ? value : figure; });
  }
  // The figure of the slot holding `second`; 0 when it holds another second.
  std::uint64_t at(std::int64_t second) const {
    const auto word = slots_[slotOf(second)].load(std::memory_order_relaxed);
    return (word & kTagMask) == tagOf(second) ? word & kFigureMask : 0;
  }

private:
  static constexpr std::uint64_t kFigureMask = 0xffffffffULL;
  static constexpr std::uint64_t kTagMask = ~kFigureMask;

  static std::size_t slotOf(std::int64_t second) {
    return static_cast<std::size_t>(second % kSeconds);
  }
  static std::uint64_t tagOf(std::int64_t second) {
    return static_cast<std::uint64_t>(second) << 32;
  }
  template <typename Next> void update(std::int64_t second, Next next) {
    auto& slot = slots_[slotOf(second)];
    const auto tag = tagOf(second);
    auto word = slot.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t figure = (word & kTagMask) == tag ? word & kFigureMask : 0;
      const std::uint64_t updated = tag | (next(figure) & kFigureMask);
      if (updated == word || slot.compare_exchange_weak(word, updated, std::memory_order_relaxed)) {
        return;
      }
    }
  }

  std::array<std::atomic<std::uint64_t>, kSeconds> slots_{};
};

class MinuteCount {
public:
  // `second`: whole seconds of a steady clock.
  void add(std::int64_t second) {
    total_.fetch_add(1, std::memory_order_relaxed);
    slots_.add(second);
  }
  // The total, and the sum of `second` and the 59 before it.
  WindowCount read(std::int64_t second) const {
    WindowCount count{total_.load(std::memory_order_relaxed), 0};
    for (std::int64_t s = std::max<std::int64_t>(0, second - SecondSlots::kSeconds + 1);
         s <= second; ++s) {
      count.last60s += slots_.at(s);
    }
    return count;
  }

private:
  std::atomic<std::uint64_t> total_{0};
  SecondSlots slots_;
};

} // namespace quorvex::agent
