// The offline sign-in record of each user (failed attempts in a row, the last failure, the age
// of the cached verifier), kept in the document "OFFLINE_SIGN_IN" so that a lock-out survives a
// restart. Held in memory and written back at every change.
#pragma once

#include "core/client_export.h"
#include "sign_in/offline_sign_in_policy.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex::agent {

class DocumentStore;

class ZEB_EXPORT OfflineSignInRecords {
public:
  // Loaded from `store`, which must outlive the object.
  explicit OfflineSignInRecords(DocumentStore& store);
  OfflineSignInRecords(const OfflineSignInRecords&) = delete;
  OfflineSignInRecords& operator=(const OfflineSignInRecords&) = delete;

  OfflineSignInRecord get(const std::string& user) const;
  void recordFailure(const std::string& user, std::int64_t now);
  // A sign-in succeeded: the failures are forgotten.
  void recordSuccess(const std::string& user);
  // A new verifier was cached: its age counts from now, and earlier failures are forgotten.
  void recordNewVerifier(const std::string& user, std::int64_t now);
  // The users that the policy locks out at this time.
  std::vector<std::string> lockedOut(const OfflineSignInPolicy& policy, std::int64_t now) const;
  // Forgets every record, in memory and in the store.
  void clearRecords();
  // Forgets the user's record; true when there was one.
  bool forget(const std::string& user);
  // Every user's record.
  std::unordered_map<std::string, OfflineSignInRecord> all() const;

  static std::int64_t now();

private:
  void load();
  // Writes the records as they are; called with mutex_ held.
  void save() const;

  DocumentStore& store_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, OfflineSignInRecord> records_;
};

} // namespace quorvex::agent
