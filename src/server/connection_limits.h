// How many local connections the request server keeps open at once: a cap per unprivileged
// caller and one in all, both below the descriptor limit, so that no local user can take every
// descriptor (or every connection) the daemon has and shut root's look-ups out. Root is held
// only by the total, part of which is kept for it alone.
//
// Used on the request server's thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace quorvex::agent {

class ConnectionLimits {
public:
  struct Caps {
    std::size_t total;        // every connection
    std::size_t unprivileged; // all callers but root together
    std::size_t perCaller;    // one caller other than root
  };

  explicit ConnectionLimits(Caps caps) : caps_(caps) {}

  // The caps for a daemon allowed `descriptors` open files: descriptors are kept for the store,
  // the log, the backend link and the commands it runs.
  static Caps capsFor(std::size_t descriptors);

  // Raises the soft limit on open files to the hard one; returns the soft limit now in force.
  static std::size_t raiseDescriptorLimit();

  // Counts a new connection of `caller` (nullopt: unknown, which counts as unprivileged and as
  // one caller). false, with nothing counted, when that would pass a cap.
  bool admit(std::optional<uid_t> caller);
  // A connection admitted for `caller` has closed.
  void release(std::optional<uid_t> caller);

  std::size_t open() const { return total_; }

private:
  // Unknown callers share one entry, under a number no account has.
  static uid_t key(std::optional<uid_t> caller) { return caller.value_or(static_cast<uid_t>(-1)); }

  Caps caps_;
  std::size_t total_ = 0;
  std::size_t unprivileged_ = 0;
  std::unordered_map<uid_t, std::size_t> perCaller_;
};

} // namespace quorvex::agent
