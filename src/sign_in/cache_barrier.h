// Leaves and revocations are barriers for what the agent keeps about domain users. Work that
// started before one of them (a verifier being made after a sign-in's reply, a look-up's record
// on its way back from the backend, a failed offline attempt being counted) holds a ticket taken
// when it started, and writes nothing when it completes after the leave, or after the revocation
// of the user it concerns: nothing of an old membership or of a revoked user comes back.
//
// A write runs under the barrier's lock, so that no leave or revocation can pass between the
// check of the ticket and the write; the write must not take a ticket or write again itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvex::agent {

class CacheBarrier {
public:
  struct Ticket {
    // Leaves before the ticket was taken.
    std::uint64_t leaves = 0;
    // Revocations before the ticket was taken.
    std::uint64_t revocations = 0;
  };

  Ticket ticket() const;
  // Runs write unless a leave, or a revocation of userId, came after ticket was taken; true when
  // it ran.
  bool writeIf(const Ticket& ticket, const std::string& userId, const std::function<void()>& write);
  // Runs clear as a leave: every ticket taken before is spent.
  void leave(const std::function<void()>& clear);
  // Runs clear as the revocation of userId: tickets taken before are spent for that user.
  void revoke(const std::string& userId, const std::function<void()>& clear);

private:
  bool current(const Ticket& ticket, const std::string& userId) const;

  mutable std::mutex mutex_;
  std::uint64_t leaves_ = 0;
  std::uint64_t revocations_ = 0;
  // The user ids revoked since the last leave, with the count of revocations their last one
  // made.
  std::unordered_map<std::string, std::uint64_t> revokedAt_;
};

} // namespace quorvex::agent
