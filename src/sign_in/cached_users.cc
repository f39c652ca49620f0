/*
 * Ties together, by user id, the offline cache, the offline sign-in records and the record
 * confirmations. A user may be stored under the full user id or, for this machine's domain, under
 * the bare name. namesOf gives every key to look under, and userIdOf folds names back into user
 * ids. Forgetting runs inside the barrier, so sign-in work begun earlier cannot write the user
 * back. list merges the three stores into one entry per user id.
 */
#include "sign_in/cached_users.h"

#include "core/settings.h"
#include "core/store_health.h"
#include "local_client/setting_keys.h"
#include "sign_in/cache_manager.h"
#include "sign_in/login_impl.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/offline_sign_in_records.h"
#include "sign_in/record_confirmations.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

namespace quorvex::agent {

CachedUsers::CachedUsers(const Settings& settings, CacheManager& cache,
                         OfflineSignInRecords& records, RecordConfirmations& confirmations)
    : settings_(settings), cache_(cache), records_(records), confirmations_(confirmations) {}

std::string CachedUsers::userIdOf(const std::string& name) const {
  return LoginImpl::userIdOf(name, settings_.domain());
}

// With domain "corp", "alice@corp" gives {"alice@corp", "alice"}. "alice@other" and "@corp" (at is
// 0) give only themselves, so an empty bare name is never added.
std::vector<std::string> CachedUsers::namesOf(const std::string& userId) const {
  std::vector<std::string> names = {userId};
  const auto at = userId.rfind('@');
  if (at != std::string::npos && at > 0 && userId.substr(at + 1) == settings_.domain()) {
    names.push_back(userId.substr(0, at));
  }
  return names;
}

namespace {

// Runs every step, each forgetting in memory before it writes the store; then throws the first
// failure of the store, if there was one.
void allOf(const std::vector<std::function<void()>>& steps) {
  // first keeps the earliest failure and a later one never replaces it. Every step still runs
  // after a failure, so each store gets its chance to forget.
  std::optional<std::string> first;
  for (const auto& step : steps) {
    const auto failure = failureOf(step);
    first = first ? first : failure;
  }
  if (first) {
    throw std::runtime_error("not forgotten in the store: " + *first);
  }
}

} // namespace

bool CachedUsers::known(const std::string& userId, const std::vector<std::string>& names) const {
  const auto records = records_.all();
  // Kept under the user id (uid, confirmation) or under any of the names (verifier, offline
  // record). The records are read once, before the names are checked.
  return !cache_.getCacheUid(userId).empty() || confirmations_.confirmedAt(userId) ||
         std::any_of(names.begin(), names.end(), [&](const std::string& name) {
           return !cache_.getCachePw(name).empty() || records.count(name) != 0;
         });
}

bool CachedUsers::forget(const std::string& userId) {
  bool forgotten = false;
  const auto names = namesOf(userId);
  barrier_.revoke(userId, [&] {
    // Decided inside the revocation and before anything is forgotten, so the result tells whether
    // there was anything to forget.
    forgotten = known(userId, names);
    std::vector<std::function<void()>> steps = {[&] { cache_.forgetUser(userId, names); },
                                                [&] { confirmations_.forget(userId); }};
    for (const auto& name : names) {
      steps.emplace_back([&] { records_.forget(name); });
    }
    allOf(steps);
  });
  return forgotten;
}

void CachedUsers::forgetAll() {
  barrier_.leave([this] {
    allOf({[this] { cache_.clearCache(); }, [this] { records_.clearRecords(); },
           [this] { confirmations_.clear(); }});
  });
}

std::vector<CachedUsers::Entry> CachedUsers::list(const OfflineSignInPolicy& policy,
                                                  std::int64_t now) const {
  std::map<std::string, Entry> entries;
  // The map keys entries by user id. This gives list its sorted order and merges a user's uid and
  // the verifiers found under different names.
  const auto entryOf = [&](const std::string& userId) -> Entry& {
    auto& entry = entries[userId];
    entry.userId = userId;
    return entry;
  };
  for (const auto& [userId, uid] : cache_.uids()) {
    entryOf(userId).uid = uid;
  }
  for (const auto& name : cache_.verifierNames()) {
    entryOf(userIdOf(name)).verifier = true;
  }
  // A user who signed in both with and without the domain has a record under each name: the
  // newest verifier's age, the longer run of failures and the later lock-out stand for the user.
  for (const auto& [name, record] : records_.all()) {
    // Records only add to users with a uid or a verifier; a record alone lists nobody.
    const auto it = entries.find(userIdOf(name));
    if (it == entries.end()) {
      continue;
    }
    auto& entry = it->second;
    if (record.verifierSince) {
      // For the first record, value_or yields that record's own time, so max keeps it; later
      // records keep the later of the two times.
      entry.verifierSince =
          std::max(entry.verifierSince.value_or(*record.verifierSince), *record.verifierSince);
    }
    entry.failures = std::max(entry.failures, record.failures);
    if (policy.lockedOut(record, now)) {
      // With lastFailure 1000 and lockOutSeconds 300, the lock lasts until 1300. Across the user's
      // records, the latest end wins.
      const auto until = record.lastFailure + policy.lockOutSeconds;
      entry.lockedUntil = std::max(entry.lockedUntil.value_or(until), until);
    }
  }
  std::vector<Entry> listed;
  listed.reserve(entries.size());
  for (auto& [userId, entry] : entries) {
    entry.confirmed = confirmations_.confirmedAt(userId);
    listed.push_back(std::move(entry));
  }
  return listed;
}

} // namespace quorvex::agent
