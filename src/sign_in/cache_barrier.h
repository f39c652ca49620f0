// Leaves and revocations are barriers for what the agent keeps about domain users. Work that
// started before one of them (a verifier being made after a sign-in's reply, a look-up's record
// on its way back from the backend, a failed offline attempt being counted) holds a ticket taken
// when it started, and changes nothing when it completes after the leave, or after the
// revocation of the user it concerns: nothing of an old membership or of a revoked user comes
// back.
//
// Not synchronised: the user store checks a ticket and makes its change under the one lock that
// also guards the barrier, so that no leave or revocation can pass between the two.
#pragma once

#include <cstdint>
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

  Ticket ticket() const { return {leaves_, revocations_}; }
  // Whether no leave, and no revocation of userId, came after ticket was taken.
  bool current(const Ticket& ticket, const std::string& userId) const;
  // A leave: every ticket taken before is spent.
  void leave();
  // The revocation of userId: tickets taken before are spent for that user.
  void revoke(const std::string& userId);

private:
  std::uint64_t leaves_ = 0;
  std::uint64_t revocations_ = 0;
  // The user ids revoked since the last leave, with the count of revocations their last one
  // made.
  std::unordered_map<std::string, std::uint64_t> revokedAt_;
};

} // namespace quorvex::agent
