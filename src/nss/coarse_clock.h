// The monotonic clock at the kernel's tick (a few milliseconds). An entry of the module's cache
// lives for a second, so this precision is ample, and reading it costs a cache hit about 3 ns
// instead of the precise clock's 25 to 30 (or a system call where the clock source has no
// user-space reader).
#pragma once

#include <time.h>

#include <chrono>

namespace quorvex::agent {

struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

} // namespace quorvex::agent
