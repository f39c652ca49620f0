// The stored layouts of what the agent keeps about domain users, read into the user store's
// memory and written back from it, byte for byte as they have always been kept:
// - "CACHE": one flat object of texts: "<sign-in name>" the password verifier, "<user id>_uid"
//   the uid, "<uid>" the user id (CacheEntries holds it as read, members of other forms too);
// - "OFFLINE_SIGN_IN": "<sign-in name>" -> {"failures","lastFailure"[,"verifierSince"]};
// - "RECORD_CONFIRMATIONS": "<user id>" -> seconds since the epoch.
// Reading keeps what it can use and counts what it cannot.
#pragma once

#include "sign_in/cache_entries.h"
#include "sign_in/offline_sign_in_policy.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvex::agent {

class UserDocuments {
public:
  static constexpr const char* kCache = "CACHE";
  static constexpr const char* kOfflineSignIn = "OFFLINE_SIGN_IN";
  static constexpr const char* kConfirmations = "RECORD_CONFIRMATIONS";

  using OfflineRecords = std::unordered_map<std::string, OfflineSignInRecord>;
  using Confirmations = std::unordered_map<std::string, std::int64_t>;

  // What was read, and how many entries could not be used.
  template <typename T> struct Read {
    T value;
    std::size_t unusable = 0;
  };

  // Members that are not texts are left out. Throws when the document is neither absent (null)
  // nor an object.
  static Read<CacheEntries> cacheOf(const nlohmann::json& document);
  static nlohmann::json cacheDocument(const CacheEntries& cache);

  // An unreadable record counts as no failures (it must neither lock a user out for good nor
  // keep the daemon from starting); a document that is not an object counts as one unusable.
  static Read<OfflineRecords> offlineRecordsOf(const nlohmann::json& document);
  static nlohmann::json offlineRecordsDocument(const OfflineRecords& records);

  // An unreadable time is left out: that record is refreshed.
  static Read<Confirmations> confirmationsOf(const nlohmann::json& document);
  static nlohmann::json confirmationsDocument(const Confirmations& confirmations);
};

} // namespace quorvex::agent
