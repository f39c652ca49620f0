// What the agent keeps about domain users for when the identity server and the backend cannot
// be reached: a password verifier per user name, the uid of each user id and the user id of
// each uid. Persisted as the document "CACHE"; every operation holds one lock.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>

namespace quorvex::agent {

class CacheManager {
public:
  static CacheManager& getInstance();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  void saveCache();
  // Replaces what is in memory with the stored document.
  void loadCache();
  // Deletes the stored document; memory keeps what it holds until the next load.
  void clearCache();

  // Replaces the verifier held for the user name.
  void setCachePw(const std::string& user, const std::string& verifier);
  std::string getCachePw(const std::string& user) const;
  // Insert only: an existing entry keeps its value. true when the entry was added.
  bool setCacheUid(const std::string& userId, const std::string& uid);
  std::string getCacheUid(const std::string& userId) const;
  bool setCacheName(const std::string& uid, const std::string& userId);
  std::string getCacheName(const std::string& uid) const;

  // The uid of userId, or a new one from [first, last] that no other cached user holds and that
  // is not in `taken`, recorded both ways. Empty when the range is full.
  std::string assignUid(const std::string& userId, unsigned long first, unsigned long last,
                        unsigned long preferred, const std::set<unsigned long>& taken);

private:
  CacheManager();
  std::string member(const std::string& key) const;
  bool insert(const std::string& key, const std::string& value);

  mutable std::mutex mutex_;
  nlohmann::json cache_;
};

} // namespace quorvex::agent
