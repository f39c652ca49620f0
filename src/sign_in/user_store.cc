/*
 * Holds the users' uid records, confirmation times, offline verifiers and failure counts in memory
 * under mutex_. load() reads them once from three store documents, and write() writes them back.
 * Each change checks its ticket against barrier_ under mutex_, edits memory, releases mutex_, then
 * calls write() with a bitmask of the documents it touched. The cache keeps verifiers under
 * sign-in names, each uid under the user id plus kUidSuffix, and a reverse entry from the uid back
 * to the user id. forget() and forgetAll() revoke or leave the barrier before clearing, so tickets
 * taken earlier no longer pass.
 */
#include "sign_in/user_store.h"

#include "core/log.h"
#include "core/settings.h"
#include "sign_in/login_impl.h"

#include <algorithm>
#include <exception>
#include <map>

namespace quorvex::agent {

namespace {

// Makes the cache key of a user's uid, so uid records share cache_ with verifiers kept under plain
// names: "alice@domain" has its uid under "alice@domain_uid".
const std::string kUidSuffix = "_uid";

// Runs read; logs and returns nothing when the document cannot be read.
template <typename Read> auto readOrLog(const char* what, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    LOG(error) << what << " could not be read, starting without it: " << e.what();
    return {};
  }
}

} // namespace

UserStore::UserStore(DocumentStore& store, const Settings& settings)
    : store_(store), settings_(settings) {
  // Loading in the constructor means every accessor sees the documents from the start; load() may
  // itself write the offline records back.
  load();
}

void UserStore::load() {
  // Each document is read and parsed outside mutex_; all three are installed together under it
  // below.
  auto cache = readOrLog("the offline cache", [this] {
    return UserDocuments::cacheOf(store_.readDocument(UserDocuments::kCache));
  });
  // Unusable cache entries are only logged and not rewritten here; the next cache write drops
  // them.
  if (cache.unusable != 0) {
    LOG(error) << "the offline cache has " << cache.unusable
               << " entries that are not text; left out";
  }
  auto offline = readOrLog("the offline sign-in records", [this] {
    return UserDocuments::offlineRecordsOf(store_.readDocument(UserDocuments::kOfflineSignIn));
  });
  auto confirmed = readOrLog("the record confirmations", [this] {
    return UserDocuments::confirmationsOf(store_.readDocument(UserDocuments::kConfirmations));
  });
  if (confirmed.unusable != 0) {
    LOG(error) << "the record confirmations held " << confirmed.unusable
               << " unreadable entries; those records are refreshed";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ = std::move(cache.value);
    offline_ = std::move(offline.value);
    confirmed_ = std::move(confirmed.value);
  }
  // A damaged count is written again as no failures.
  if (offline.unusable != 0) {
    LOG(error) << "the offline sign-in records held " << offline.unusable
               << " unreadable entries; counted as no failures";
    // Called after the lock block, since write() takes mutex_ itself and it is not recursive. A
    // failure is only logged, because memory already holds the repaired records.
    if (const auto failure = write(kOfflineSignIn)) {
      LOG(info) << "offline sign-in records not stored: " << *failure;
    }
  }
}

std::string UserStore::domain() const {
  return settings_.domain();
}

UserStore::Ticket UserStore::ticket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return barrier_.ticket();
}

std::string UserStore::userIdOf(const std::string& name) const {
  return LoginImpl::userIdOf(name, domain());
}

// With domain "corp", "alice@corp" gives {"alice@corp", "alice"}. "alice@other" and "@corp" give
// only themselves, since rfind takes the last '@' and at > 0 is required.
std::vector<std::string> UserStore::namesOf(const std::string& userId) const {
  std::vector<std::string> names = {userId};
  const auto at = userId.rfind('@');
  if (at != std::string::npos && at > 0 && userId.substr(at + 1) == domain()) {
    names.push_back(userId.substr(0, at));
  }
  return names;
}

std::string UserStore::uidOf(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.get(userId + kUidSuffix);
}

std::string UserStore::userIdWithUid(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto userId = cache_.get(uid);
  // The uid must lead back to itself, so a cache key made only of digits that holds a verifier
  // does not count as a user.
  return !userId.empty() && cache_.get(userId + kUidSuffix) == uid ? userId : std::string();
}

std::string UserStore::verifierOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.get(name);
}

OfflineSignInRecord UserStore::offlineRecordOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = offline_.find(name);
  return it == offline_.end() ? OfflineSignInRecord{} : it->second;
}

std::optional<std::int64_t> UserStore::confirmedAt(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = confirmed_.find(userId);
  return it == confirmed_.end() ? std::nullopt : std::optional(it->second);
}

std::size_t UserStore::verifierCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.verifierCount();
}

std::vector<std::string> UserStore::lockedOut(const OfflineSignInPolicy& policy,
                                              std::int64_t now) const {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, record] : offline_) {
    if (policy.lockedOut(record, now)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<UserStore::Listed> UserStore::list(const OfflineSignInPolicy& policy,
                                               std::int64_t now) const {
  // A std::map keyed by user id sorts the output and merges what several names hold for one user:
  // uid entries first, then verifiers, then offline records, then confirmations.
  std::map<std::string, Listed> users;
  // Creates the entry on first use and stamps its userId; later calls return the same entry.
  const auto listedAs = [&users](const std::string& userId) -> Listed& {
    auto& listed = users[userId];
    listed.userId = userId;
    return listed;
  };
  const auto domain = this->domain();
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.forEachUid(
      [&](std::string_view userId, std::uint32_t uid) { listedAs(std::string(userId)).uid = uid; });
  cache_.forEach([&](const std::string& key, const std::string& value) {
    if (CacheEntries::isVerifier(value)) {
      // A verifier kept under "alice" and one under "alice@corp" both land on the same user id.
      listedAs(LoginImpl::userIdOf(key, domain)).verifier = true;
    }
  });
  // A user who signed in both with and without the domain has a record under each name: the
  // newest verifier's age, the longer run of failures and the later lock-out stand for the user.
  for (const auto& [name, record] : offline_) {
    const auto it = users.find(LoginImpl::userIdOf(name, domain));
    // Offline records whose user has neither a uid nor a verifier are left out of the list.
    if (it == users.end()) {
      continue;
    }
    auto& listed = it->second;
    if (record.verifierSince) {
      // value_or makes the first record seen its own maximum.
      listed.verifierSince =
          std::max(listed.verifierSince.value_or(*record.verifierSince), *record.verifierSince);
    }
    listed.failures = std::max(listed.failures, record.failures);
    if (policy.lockedOut(record, now)) {
      // lastFailure 1000 with lockOutSeconds 300 gives 1300; across names the later time wins.
      const auto until = record.lastFailure + policy.lockOutSeconds;
      listed.lockedUntil = std::max(listed.lockedUntil.value_or(until), until);
    }
  }
  std::vector<Listed> listed;
  listed.reserve(users.size());
  for (auto& [userId, user] : users) {
    // Confirmations only fill in users already listed; a user id with only a confirmation is not
    // listed.
    const auto confirmed = confirmed_.find(userId);
    if (confirmed != confirmed_.end()) {
      user.confirmed = confirmed->second;
    }
    listed.push_back(std::move(user));
  }
  return listed;
}

std::string UserStore::freeUid(unsigned long first, unsigned long last, unsigned long preferred,
                               const std::set<unsigned long>& taken) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both ends count: first 1000 and last 1009 give 10 candidates.
  const unsigned long span = last - first + 1;
  for (unsigned long step = 0; step < span; ++step) {
    // With first 1000, last 1009 and preferred 1008, the order is 1008, 1009, 1000, … 1007.
    const auto candidate = first + (preferred - first + step) % span;
    const auto text = std::to_string(candidate);
    // A cache key equal to the number is either a uid's reverse entry or a digits-only name's
    // verifier; both make it unavailable.
    if (taken.count(candidate) == 0 && cache_.get(text).empty()) {
      return text;
    }
  }
  return "";
}

UserStore::Written UserStore::keepVerifier(const Ticket& ticket, const std::string& name,
                                           const std::string& verifier, std::int64_t now) {
  // Computed before locking, since it reads settings only. The barrier is checked per user id, not
  // per name.
  const auto userId = userIdOf(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!barrier_.current(ticket, userId)) {
      return {};
    }
    cache_.assign(name, verifier);
    offline_[name] = OfflineSignInRecord{0, 0, now};
  }
  // Cache and offline records go to the store in one transaction, after mutex_ is released.
  return {true, write(kCache | kOfflineSignIn)};
}

UserStore::Written UserStore::countFailure(const Ticket& ticket, const std::string& name,
                                           std::int64_t now) {
  const auto userId = userIdOf(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!barrier_.current(ticket, userId)) {
      return {};
    }
    // operator[] creates a record for a name that failed for the first time.
    auto& record = offline_[name];
    ++record.failures;
    record.lastFailure = now;
  }
  return {true, write(kOfflineSignIn)};
}

UserStore::Written UserStore::clearFailures(const Ticket& ticket, const std::string& name) {
  const auto userId = userIdOf(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!barrier_.current(ticket, userId)) {
      return {};
    }
    const auto it = offline_.find(name);
    if (it == offline_.end() || it->second.failures == 0) {
      // Nothing changed, so nothing is written: made is true and notStored stays nullopt.
      return {true, std::nullopt};
    }
    it->second.failures = 0;
    // verifierSince is kept, so the verifier's age is unaffected.
    it->second.lastFailure = 0;
  }
  return {true, write(kOfflineSignIn)};
}

UserStore::Learned UserStore::learn(const Ticket& ticket, const std::string& userId,
                                    const std::string& uid, std::int64_t now) {
  Learned learned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!barrier_.current(ticket, userId)) {
      return learned;
    }
    learned.made = true;
    learned.previousUid = cache_.get(userId + kUidSuffix);
    // A record whose uid matches but whose reverse entry no longer names this user is rewritten
    // too.
    learned.changed = learned.previousUid != uid || cache_.get(uid) != userId;
    if (learned.changed) {
      // The old reverse entry is erased only while it still names this user. If alice had 1001 and
      // learns 1002, "1001" is erased, her uid key becomes 1002, and "1002" maps to alice.
      if (!learned.previousUid.empty() && cache_.get(learned.previousUid) == userId) {
        cache_.erase(learned.previousUid);
      }
      cache_.assign(userId + kUidSuffix, uid);
      cache_.assign(uid, userId);
    }
    // The confirmation is updated even when the record is unchanged, so confirmations are written
    // every time.
    confirmed_[userId] = now;
  }
  learned.notStored = write(learned.changed ? kCache | kConfirmations : kConfirmations);
  return learned;
}

bool UserStore::knownLocked(const std::string& userId,
                            const std::vector<std::string>& names) const {
  // Reads cache_, confirmed_ and offline_ unguarded: the caller must hold mutex_.
  return !cache_.get(userId + kUidSuffix).empty() || confirmed_.count(userId) != 0 ||
         std::any_of(names.begin(), names.end(), [&](const std::string& name) {
           return !cache_.get(name).empty() || offline_.count(name) != 0;
         });
}

UserStore::Forgotten UserStore::forget(const std::string& userId) {
  const auto names = namesOf(userId);
  Forgotten forgotten;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Revoked before the known check, so in-flight work on this user is stopped even when nothing
    // is kept.
    barrier_.revoke(userId);
    forgotten.known = knownLocked(userId, names);
    if (!forgotten.known) {
      return forgotten;
    }
    const auto uid = cache_.get(userId + kUidSuffix);
    cache_.erase(userId + kUidSuffix);
    // The reverse entry is erased only if it still names this user, leaving another user's claim
    // on the uid alone.
    if (!uid.empty() && cache_.get(uid) == userId) {
      cache_.erase(uid);
    }
    for (const auto& name : names) {
      // Only a verifier: a name of digits would otherwise reach another user's uid entry.
      if (CacheEntries::isVerifier(cache_.get(name))) {
        cache_.erase(name);
      }
      offline_.erase(name);
    }
    confirmed_.erase(userId);
  }
  // All three documents are written, even if only some of them held the user.
  forgotten.notStored = write(kCache | kOfflineSignIn | kConfirmations);
  return forgotten;
}

std::optional<std::string> UserStore::forgetAll(DocumentChanges alsoRemove) {
  // writeMutex_ is held from clearing through the removal, so no write() can come between them.
  std::lock_guard<std::mutex> writing(writeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    barrier_.leave();
    cache_.clear();
    offline_.clear();
    confirmed_.clear();
  }
  for (const auto* name :
       {UserDocuments::kCache, UserDocuments::kOfflineSignIn, UserDocuments::kConfirmations}) {
    // nullopt as the content asks the store to remove the document, in the same transaction as the
    // membership's documents.
    alsoRemove.push_back({name, std::nullopt});
  }
  try {
    store_.apply(alsoRemove);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> UserStore::write(unsigned documents) {
  // writeMutex_ is taken before mutex_ and held through apply(), so snapshots reach the store in
  // the order they were taken. mutex_ is released before apply(), so look-ups never wait on the
  // store.
  std::lock_guard<std::mutex> writing(writeMutex_);
  DocumentChanges changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bits combine: kCache | kOfflineSignIn, which is 3, writes the first two documents.
    if ((documents & kCache) != 0) {
      changes.push_back({UserDocuments::kCache, UserDocuments::cacheDocument(cache_)});
    }
    if ((documents & kOfflineSignIn) != 0) {
      changes.push_back(
          {UserDocuments::kOfflineSignIn, UserDocuments::offlineRecordsDocument(offline_)});
    }
    if ((documents & kConfirmations) != 0) {
      changes.push_back(
          {UserDocuments::kConfirmations, UserDocuments::confirmationsDocument(confirmed_)});
    }
  }
  try {
    store_.apply(changes);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

} // namespace quorvex::agent
