// What the agent keeps about domain users for when the identity server and the backend cannot
// be reached: a password verifier per user name, the uid of each user id and the user id of
// each uid. Loaded from the document "CACHE" once, when first used; held in memory and written
// back whole when it changes. Every operation holds the lock of the entries for a moment only:
// the look-ups on the request server's thread never wait for the store.
#pragma once

#include "core/client_export.h"
#include "sign_in/cache_entries.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvex::agent {

class DocumentStore;

class ZEB_EXPORT CacheManager {
public:
  // The daemon's, as its wiring made it (install).
  static CacheManager& getInstance();
  static void install(CacheManager& manager);
  // Loaded from `store`, which must outlive the object.
  explicit CacheManager(DocumentStore& store);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Writes the entries as they are now. Saves never overlap, and a later save never leaves an
  // earlier state behind.
  void saveCache();
  // Replaces what is in memory with the stored document; throws when it cannot be read.
  void loadCache();
  // Forgets every entry, in memory and in the store.
  void clearCache();

  // Replaces the verifier held for the user name.
  void setCachePw(const std::string& user, const std::string& verifier);
  std::string getCachePw(const std::string& user) const;
  // Insert only: an existing entry keeps its value. true when the entry was added.
  bool setCacheUid(const std::string& userId, const std::string& uid);
  std::string getCacheUid(const std::string& userId) const;
  bool setCacheName(const std::string& uid, const std::string& userId);
  std::string getCacheName(const std::string& uid) const;
  // The number of users who can sign in from the cache: those with a password verifier.
  std::size_t verifierCount() const;

  struct Learned {
    // The uid the user id had ("" for none).
    std::string previous;
    // Whether the entries changed: they are then to be saved.
    bool changed;
  };
  // Records the backend's uid for the user id in memory, replacing one it had.
  Learned learnUid(const std::string& userId, const std::string& uid);
  // Forgets the user id's uid entries and the verifiers kept under `names` (the names the user
  // signed in with); saved when something was forgotten (a failed save throws, the entries gone
  // from memory all the same). true when something was.
  bool forgetUser(const std::string& userId, const std::vector<std::string>& names);
  // Every user id with a uid, and the uid.
  std::map<std::string, std::string> uids() const;
  // The names that have a password verifier.
  std::vector<std::string> verifierNames() const;

  // The first uid from `preferred` on, wrapping around within [first, last], that no cache entry
  // holds and that is not in `taken`. Nothing is recorded. Empty when there is none.
  std::string freeUid(unsigned long first, unsigned long last, unsigned long preferred,
                      const std::set<unsigned long>& taken) const;

private:
  std::string member(const std::string& key) const;
  bool insert(const std::string& key, const std::string& value);

  DocumentStore& store_;
  // Guards cache_.
  mutable std::mutex mutex_;
  // Held by a save from taking its copy of the entries to the end of the write.
  std::mutex saveMutex_;
  // The stored document's members, as they are kept there: "<user>" the verifier,
  // "<user id>_uid" the uid, "<uid>" the user id.
  CacheEntries cache_;
};

} // namespace quorvex::agent
