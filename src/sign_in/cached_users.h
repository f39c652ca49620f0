// Everything the agent keeps about domain users, seen as one: the offline cache (each user's uid
// and password verifiers), the offline sign-in records (failures, the verifier's age) and the
// record confirmations, with the barrier that a leave or a revocation raises over them. Forgets
// one user or every user, and lists what is kept for each, never a verifier.
#pragma once

#include "core/client_export.h"
#include "sign_in/cache_barrier.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {

class CacheManager;
class OfflineSignInPolicy;
class OfflineSignInRecords;
class RecordConfirmations;
class Settings;

class ZEB_EXPORT CachedUsers {
public:
  // What is kept for one user. Times are seconds since the epoch.
  struct Entry {
    std::string userId;
    // The uid the backend gave; empty when only a verifier is kept.
    std::string uid;
    std::optional<std::int64_t> confirmed;
    bool verifier = false;
    // When the newest verifier was made; unknown for verifiers kept before ages were recorded.
    std::optional<std::int64_t> verifierSince;
    // Failed offline sign-ins in a row.
    unsigned failures = 0;
    // Set while offline sign-in is locked out.
    std::optional<std::int64_t> lockedUntil;
  };

  // Everything given must outlive the object.
  CachedUsers(const Settings& settings, CacheManager& cache, OfflineSignInRecords& records,
              RecordConfirmations& confirmations);
  CachedUsers(const CachedUsers&) = delete;
  CachedUsers& operator=(const CachedUsers&) = delete;

  // Taken when work that will write about a user starts.
  CacheBarrier::Ticket ticket() const { return barrier_.ticket(); }
  // Runs write unless a leave, or a revocation of userId, came since ticket; true when it ran.
  bool write(const CacheBarrier::Ticket& ticket, const std::string& userId,
             const std::function<void()>& write) {
    return barrier_.writeIf(ticket, userId, write);
  }

  // A name as signed in with or asked for ("alice", "alice@domain") as the user id it stands for.
  std::string userIdOf(const std::string& name) const;
  // Forgets the user's record, verifiers, failed-attempt records and confirmation, in memory and
  // in the store; work on that user that started before writes nothing. true when something
  // was kept.
  bool forget(const std::string& userId);
  // The leave: forgets every user; work that started before writes nothing.
  void forgetAll();
  // Every user something is kept for, sorted by user id.
  std::vector<Entry> list(const OfflineSignInPolicy& policy, std::int64_t now) const;

private:
  // The names the user may have signed in with: the user id, and the name alone when the user
  // is of this machine's domain.
  std::vector<std::string> namesOf(const std::string& userId) const;
  // Whether anything is kept about the user under the user id or one of the names.
  bool known(const std::string& userId, const std::vector<std::string>& names) const;

  const Settings& settings_;
  CacheManager& cache_;
  OfflineSignInRecords& records_;
  RecordConfirmations& confirmations_;
  CacheBarrier barrier_;
};

} // namespace quorvex::agent
