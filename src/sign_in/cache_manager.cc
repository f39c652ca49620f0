/*
 * Wraps CacheEntries in a mutex and keeps it in step with one stored document, which is loaded
 * once at construction, written whole by saveCache and removed by clearCache. The getters and
 * setters each lock mutex_ and go through the unlocked helpers member and insert. Setters change
 * only memory; forgetUser is the one method that also saves. learnUid and forgetUser keep a user's
 * two members pointing at each other.
 */
#include "sign_in/cache_manager.h"

#include "core/document_store.h"
#include "core/log.h"
#include "core/wired.h"

#include <stdexcept>

namespace quorvex::agent {

namespace {

constexpr const char* kCacheDocument = "CACHE";
const std::string kUidSuffix = "_uid";

} // namespace

CacheManager& CacheManager::getInstance() {
  return Wired<CacheManager>::get();
}

void CacheManager::install(CacheManager& manager) {
  Wired<CacheManager>::set(manager);
}

CacheManager::CacheManager(DocumentStore& store) : store_(store) {
  // A stored document that cannot be read must not keep the daemon from starting: it starts
  // with no entries, and the next change replaces the document.
  try {
    loadCache();
  } catch (const std::exception& e) {
    LOG(error) << "the offline cache could not be read, starting without it: " << e.what();
  }
}

void CacheManager::saveCache() {
  LOG(trace) << "saveCache"
             << " called";
  // saveMutex_ orders whole saves, so two snapshots cannot be written out of order. mutex_ is held
  // only while copying, so look-ups are not kept waiting for the write.
  std::lock_guard<std::mutex> saving(saveMutex_);
  auto snapshot = nlohmann::json::object();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.forEach(
        [&](const std::string& key, const std::string& value) { snapshot[key] = value; });
  }
  store_.writeDocument(kCacheDocument, snapshot);
}

void CacheManager::loadCache() {
  const auto document = store_.readDocument(kCacheDocument);
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t unusable = 0;
  // A null document leaves the cache empty. Any other non-object throws, and the constructor
  // catches it.
  if (document.is_object()) {
    members.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
      if (value.is_string()) {
        members.emplace_back(key, value.get<std::string>());
      } else {
        ++unusable;
      }
    }
  } else if (!document.is_null()) {
    throw std::runtime_error("the stored offline cache is not a JSON object");
  }
  if (unusable != 0) {
    LOG(error) << "the offline cache has " << unusable << " entries that are not text; left out";
  }
  // The entries are built outside the lock; only the move into cache_ happens under it.
  auto entries = CacheEntries::from(std::move(members));
  std::lock_guard<std::mutex> lock(mutex_);
  cache_ = std::move(entries);
}

void CacheManager::clearCache() {
  LOG(trace) << "clearCache"
             << " called";
  std::lock_guard<std::mutex> saving(saveMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
  }
  store_.removeDocument(kCacheDocument);
}

std::string CacheManager::member(const std::string& key) const {
  // Takes no lock, because every caller here already holds mutex_.
  return cache_.get(key);
}

bool CacheManager::insert(const std::string& key, const std::string& value) {
  return cache_.insert(key, value);
}

void CacheManager::setCachePw(const std::string& user, const std::string& verifier) {
  LOG(trace) << "setCachePw"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.assign(user, verifier);
}

std::string CacheManager::getCachePw(const std::string& user) const {
  LOG(trace) << "getCachePw"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  return member(user);
}

bool CacheManager::setCacheUid(const std::string& userId, const std::string& uid) {
  LOG(trace) << "setCacheUid"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  // insert keeps an existing uid: it returns false and changes nothing when userId already has
  // one.
  return insert(userId + kUidSuffix, uid);
}

std::string CacheManager::getCacheUid(const std::string& userId) const {
  LOG(trace) << "getCacheUid"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  return member(userId + kUidSuffix);
}

bool CacheManager::setCacheName(const std::string& uid, const std::string& userId) {
  LOG(trace) << "setCacheName"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  return insert(uid, userId);
}

std::string CacheManager::getCacheName(const std::string& uid) const {
  LOG(trace) << "getCacheName"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  return member(uid);
}

std::size_t CacheManager::verifierCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.verifierCount();
}

namespace {

bool isVerifier(const std::string& text) {
  return !text.empty() && text[0] == '$';
}

} // namespace

CacheManager::Learned CacheManager::learnUid(const std::string& userId, const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto previous = member(userId + kUidSuffix);
  // Does nothing when both directions already agree. For example, alice@d holding "1500" while
  // "1500" names alice@d returns {"1500", false}.
  if (previous == uid && member(uid) == userId) {
    return {previous, false};
  }
  // The old reverse member is removed only if it still names this user. When alice@d moves from
  // 1500 to 1600, "1500" is erased if it maps to alice@d, but kept if it now names someone else.
  if (!previous.empty() && member(previous) == userId) {
    cache_.erase(previous);
  }
  cache_.assign(userId + kUidSuffix, uid);
  cache_.assign(uid, userId);
  return {previous, true};
}

bool CacheManager::forgetUser(const std::string& userId, const std::vector<std::string>& names) {
  bool forgotten = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto uid = member(userId + kUidSuffix);
    forgotten = cache_.erase(userId + kUidSuffix);
    // The uid member is removed only when it points back to this user, as in learnUid.
    if (!uid.empty() && member(uid) == userId) {
      forgotten = cache_.erase(uid) || forgotten;
    }
    for (const auto& name : names) {
      // Only a verifier: a name of digits would otherwise reach another user's uid entry.
      if (isVerifier(member(name))) {
        forgotten = cache_.erase(name) || forgotten;
      }
    }
  }
  // saveCache is called after the lock block ends, because it takes mutex_ itself and std::mutex
  // is not recursive.
  if (forgotten) {
    saveCache();
  }
  return forgotten;
}

std::map<std::string, std::string> CacheManager::uids() const {
  std::map<std::string, std::string> uids;
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.forEach([&](const std::string& key, const std::string& value) {
    // Any "_uid" member qualifies, including one in the map whose text is not a uid, unless its
    // text is a verifier. std::map returns the results sorted by user id.
    if (key.size() > kUidSuffix.size() &&
        key.compare(key.size() - kUidSuffix.size(), kUidSuffix.size(), kUidSuffix) == 0 &&
        !isVerifier(value)) {
      uids.emplace(key.substr(0, key.size() - kUidSuffix.size()), value);
    }
  });
  return uids;
}

std::vector<std::string> CacheManager::verifierNames() const {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.forEach([&](const std::string& key, const std::string& value) {
    if (isVerifier(value)) {
      names.push_back(key);
    }
  });
  return names;
}

std::string CacheManager::freeUid(unsigned long first, unsigned long last, unsigned long preferred,
                                  const std::set<unsigned long>& taken) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Candidates wrap around the range starting at preferred. With first 1000, last 1009 and
  // preferred 1007, the order is 1007, 1008, 1009, 1000, and so on up to 1006.
  const unsigned long span = last - first + 1;
  for (unsigned long step = 0; step < span; ++step) {
    const auto candidate = first + (preferred - first + step) % span;
    const auto text = std::to_string(candidate);
    // A candidate is free when taken lacks it and no "<uid>" member names it. If all span steps
    // fail, the result is empty text.
    if (taken.count(candidate) == 0 && member(text).empty()) {
      return text;
    }
  }
  return "";
}

} // namespace quorvex::agent
