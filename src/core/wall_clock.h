// The wall-clock time in whole seconds since the epoch: the form in which the agent stores and
// reports times.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvex::agent {

inline std::int64_t secondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace quorvex::agent
