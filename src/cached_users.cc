/*
 * Gathers what the agent keeps per domain user across three stores: the cache of uids and
 * verifiers, the offline sign-in records and the record confirmations. It uses them either to list
 * each user or to forget them. One user can be held under more than one name: namesOf gives those
 * names from the user id, and list folds every name back to its user id through userIdOf.
 * Forgetting one user runs inside barrier_.revoke, and forgetting everyone runs inside
 * barrier_.leave.
 */
#include "cached_users.h"

#include "cache_manager.h"
#include "context.h"
#include "detail/login_impl.h"
#include "offline_sign_in_policy.h"
#include "offline_sign_in_records.h"
#include "record_confirmations.h"
#include "settings.h"

#include <algorithm>
#include <map>

namespace quorvex::agent {

CachedUsers& CachedUsers::getInstance() {
  static CachedUsers* instance =
      new CachedUsers(AgentContext::getInstance(), CacheManager::getInstance(),
                      OfflineSignInRecords::getInstance(), RecordConfirmations::getInstance());
  return *instance;
}

CachedUsers::CachedUsers(const Settings& settings, CacheManager& cache,
                         OfflineSignInRecords& records, RecordConfirmations& confirmations)
    : settings_(settings), cache_(cache), records_(records), confirmations_(confirmations) {}

std::string CachedUsers::domain() const {
  const auto domain = settings_.getSetting("DOMAIN");
  // A DOMAIN that is not a string gives empty text.
  return domain.is_string() ? domain.get<std::string>() : std::string();
}

std::string CachedUsers::userIdOf(const std::string& name) const {
  return LoginImpl::userIdOf(name, domain());
}

std::vector<std::string> CachedUsers::namesOf(const std::string& userId) const {
  std::vector<std::string> names = {userId};
  const auto at = userId.rfind('@');
  // With domain "d", "u@d" gives {"u@d", "u"}, while "u@e" and "@d" give only the full id.
  if (at != std::string::npos && at > 0 && userId.substr(at + 1) == domain()) {
    names.push_back(userId.substr(0, at));
  }
  return names;
}

bool CachedUsers::forget(const std::string& userId) {
  bool forgotten = false;
  const auto names = namesOf(userId);
  barrier_.revoke(userId, [&] {
    forgotten = cache_.forgetUser(userId, names);
    for (const auto& name : names) {
      // The store's call comes first in the `||`, so every name's record is forgotten even after
      // an earlier one returned true.
      forgotten = records_.forget(name) || forgotten;
    }
    forgotten = confirmations_.forget(userId) || forgotten;
  });
  return forgotten;
}

void CachedUsers::forgetAll() {
  barrier_.leave([this] {
    cache_.clearCache();
    records_.clearRecords();
    confirmations_.clear();
  });
}

std::vector<CachedUsers::Entry> CachedUsers::list(const OfflineSignInPolicy& policy,
                                                  std::int64_t now) const {
  // A std::map, so the listing comes out ordered by user id.
  std::map<std::string, Entry> entries;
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
    const auto it = entries.find(userIdOf(name));
    if (it == entries.end()) {
      // A record counts only for a user who has a uid or a verifier in the cache.
      continue;
    }
    auto& entry = it->second;
    if (record.verifierSince) {
      // The first record takes its own value through value_or; after that the later time wins, so
      // 100 then 200 gives 200.
      entry.verifierSince =
          std::max(entry.verifierSince.value_or(*record.verifierSince), *record.verifierSince);
    }
    entry.failures = std::max(entry.failures, record.failures);
    if (policy.lockedOut(record, now)) {
      // The lock ends lockOutSeconds after the record's last failure.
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
