// Everything the agent keeps about domain users, and the only code that reads or changes it: per
// user, the record the backend gave (the uid), when the backend last confirmed it, and per name
// the user signed in with, the offline password verifier and the failed offline sign-ins. Kept
// in three documents of the store (see UserDocuments), read once at start and held in memory.
//
// Every change is made in memory at once (a look-up never waits for the store), then written in
// one transaction of the documents it touches: a reader of the store never sees half of it, and
// one the store refuses (a full disk) is kept by the store and written later, while memory goes
// on with it. Writes are serialised and each writes the documents as memory holds them when it
// writes, so that an older state never follows a newer one into the store.
//
// Leaves and revocations are barriers (CacheBarrier): a change that carries a ticket taken before
// the leave, or before the revocation of its user, is not made.
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"
#include "sign_in/cache_barrier.h"
#include "sign_in/cache_entries.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_documents.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvex::agent {

class Settings;

class ZEB_EXPORT UserStore {
public:
  using Ticket = CacheBarrier::Ticket;

  // What is kept for one user, as an administrator sees it: never a verifier. Times are
  // seconds since the epoch.
  struct Listed {
    std::string userId;
    // The uid the backend gave; nullopt when only a verifier is kept.
    std::optional<std::uint32_t> uid;
    std::optional<std::int64_t> confirmed;
    bool verifier = false;
    // When the newest verifier was made; unknown for verifiers kept before ages were recorded.
    std::optional<std::int64_t> verifierSince;
    // Failed offline sign-ins in a row.
    unsigned failures = 0;
    // Set while offline sign-in is locked out.
    std::optional<std::int64_t> lockedUntil;
  };

  // How a change went.
  struct Written {
    // false: a leave, or a revocation of the user, came since the change's ticket, and nothing
    // was changed.
    bool made = false;
    // Why the store did not take the change (memory holds it, and the store is written later);
    // nullopt when it did, or when there was nothing to write.
    std::optional<std::string> notStored;
  };
  struct Learned : Written {
    // The uid the user had before ("" for none).
    std::string previousUid;
    // Whether the record changed (else only its confirmation).
    bool changed = false;
  };
  struct Forgotten {
    // Whether anything was kept about the user.
    bool known = false;
    std::optional<std::string> notStored;
  };

  // Reads the documents from `store`; both must outlive the object. A document that cannot be
  // read is logged and started empty (the next change replaces it), so that a damaged store never
  // keeps the daemon from starting.
  UserStore(DocumentStore& store, const Settings& settings);
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Taken when work that will change what is kept about a user starts.
  Ticket ticket() const;
  // A name as signed in with or asked for ("alice", "alice@domain") as the user id it stands
  // for, in the joined domain.
  std::string userIdOf(const std::string& name) const;

  // The user id's uid from the backend; "" when none is kept.
  std::string uidOf(const std::string& userId) const;
  // The user id that holds the uid, when it leads back to the uid; "" otherwise (a member that
  // merely looks like a uid, a numeric name's verifier say, is not a user).
  std::string userIdWithUid(const std::string& uid) const;
  std::string verifierOf(const std::string& name) const;
  OfflineSignInRecord offlineRecordOf(const std::string& name) const;
  std::optional<std::int64_t> confirmedAt(const std::string& userId) const;
  // The users who can sign in offline: those with a password verifier.
  std::size_t verifierCount() const;
  // The names that the policy locks out of offline sign-in at this time.
  std::vector<std::string> lockedOut(const OfflineSignInPolicy& policy, std::int64_t now) const;
  // Every user something is kept for, sorted by user id.
  std::vector<Listed> list(const OfflineSignInPolicy& policy, std::int64_t now) const;
  // The first uid from `preferred` on, wrapping around within [first, last], that no kept user
  // holds and that is not in `taken`; nothing is recorded. Empty when there is none.
  std::string freeUid(unsigned long first, unsigned long last, unsigned long preferred,
                      const std::set<unsigned long>& taken) const;

  // An online sign-in's verifier for the name: replaces the one kept, its age counts from now
  // and earlier failures are forgotten ("CACHE" and "OFFLINE_SIGN_IN").
  Written keepVerifier(const Ticket& ticket, const std::string& name, const std::string& verifier,
                       std::int64_t now);
  // A failed offline sign-in of the name ("OFFLINE_SIGN_IN").
  Written countFailure(const Ticket& ticket, const std::string& name, std::int64_t now);
  // An offline sign-in of the name succeeded: its failures are forgotten ("OFFLINE_SIGN_IN",
  // written only when there were failures).
  Written clearFailures(const Ticket& ticket, const std::string& name);
  // The backend's uid for the user id, confirmed now; replaces a uid the user had ("CACHE",
  // when the record changed, and "RECORD_CONFIRMATIONS").
  Learned learn(const Ticket& ticket, const std::string& userId, const std::string& uid,
                std::int64_t now);
  // Forgets the user's record, verifiers, failed-attempt records and confirmation, in memory and
  // in the store; work on that user that started before changes nothing.
  Forgotten forget(const std::string& userId);
  // The leave: forgets every user, and removes their documents in one transaction together with
  // `alsoRemove` (the membership's own documents); work that started before changes nothing.
  // Returns why the store did not take it, if it did not.
  std::optional<std::string> forgetAll(DocumentChanges alsoRemove);

private:
  // The documents a change touches.
  enum Document : unsigned { kCache = 1, kOfflineSignIn = 2, kConfirmations = 4 };

  void load();
  // Writes the documents as memory holds them, in one transaction; why the store did not take
  // it, or nullopt.
  std::optional<std::string> write(unsigned documents);
  // The names the user may have signed in with: the user id, and the name alone when the user
  // is of the joined domain.
  std::vector<std::string> namesOf(const std::string& userId) const;
  // Called with mutex_ held.
  bool knownLocked(const std::string& userId, const std::vector<std::string>& names) const;
  std::string domain() const;

  DocumentStore& store_;
  const Settings& settings_;
  // Held from a write's reading of memory to the end of its transaction.
  std::mutex writeMutex_;
  // Guards everything below; held for moments only.
  mutable std::mutex mutex_;
  CacheBarrier barrier_;
  CacheEntries cache_;
  UserDocuments::OfflineRecords offline_;
  UserDocuments::Confirmations confirmed_;
};

} // namespace quorvex::agent
