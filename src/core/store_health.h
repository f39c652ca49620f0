// Whether the agent's store can be written, told once per episode: the first write that fails
// (a full disk, a read-only file system, an I/O error) starts an episode, logged at warning with
// its reason; the writes that fail after it are the callers' to report; the first write that
// succeeds ends it, logged at info. Administrators see the episode in the Status reply.
#pragma once

#include "core/client_export.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace quorvex::agent {

class ZEB_EXPORT StoreHealth {
public:
  struct Failure {
    // Seconds since the epoch.
    std::int64_t since;
    std::string reason;
  };

  void writeFailed(const std::string& reason, std::int64_t now);
  void writeSucceeded();
  // The episode going on, if one is.
  std::optional<Failure> failure() const;

private:
  mutable std::mutex mutex_;
  std::optional<Failure> failure_;
};

// Runs a write; nullopt when it succeeded, else why it failed. For writes whose failure is
// reported by their caller, who goes on.
template <typename Write> std::optional<std::string> failureOf(Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

} // namespace quorvex::agent
