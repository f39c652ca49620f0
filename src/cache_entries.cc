/*
 * Keeps cache members in the cheapest of three places. Names "<uid>" go to userOfUid_, sorted by
 * uid. Names "<user id>_uid" whose value is a canonical uid go to uidOfUser_, sorted by user id.
 * Everything else goes to others_. kindOf and uidOf choose the place, and get, putCompact and
 * forEach rebuild the same name and text from it, so callers see a single map.
 */
#include "cache_entries.h"

#include <algorithm>

namespace quorvex::agent {

namespace {

const std::string kUidSuffix = "_uid";

template <typename Vector, typename Key, typename KeyOf>
auto lowerBound(Vector& entries, const Key& key, KeyOf keyOf) {
  // The vector must already be sorted by keyOf; this returns the first entry whose key is not less
  // than the one sought.
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [&](const auto& entry, const Key& k) { return keyOf(entry) < k; });
}

template <typename Vector, typename Key, typename KeyOf>
auto findIn(Vector& entries, const Key& key, KeyOf keyOf) {
  const auto it = lowerBound(entries, key, keyOf);
  // Both "not found" and "found a larger key" give end(), so callers test only against end().
  return it != entries.end() && keyOf(*it) == key ? it : entries.end();
}

const auto byUserId = [](const auto& entry) -> const std::string& { return entry.userId; };
const auto byUid = [](const auto& entry) { return entry.uid; };

} // namespace

std::optional<std::uint32_t> CacheEntries::uidOf(const std::string& text) {
  // Only canonical decimal text is accepted, so that std::to_string gives back the same text. "0"
  // passes, "007", "", "-1" and "1a" fail, and the ten-digit limit keeps stoull within range.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = std::stoull(text);
  // Example: "4294967295" passes, while "4294967296", which is also ten digits, is rejected here.
  if (value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

CacheEntries::Kind CacheEntries::kindOf(const std::string& key) {
  // A name made only of digits, such as "1000", is a uid member even when its value is not a user
  // id.
  if (uidOf(key)) {
    return Kind::UserOfUid;
  }
  // The name must be longer than the suffix, so "_uid" alone is Other while "u_uid" is UidOfUser
  // with user id "u".
  if (key.size() > kUidSuffix.size() &&
      key.compare(key.size() - kUidSuffix.size(), kUidSuffix.size(), kUidSuffix) == 0) {
    return Kind::UidOfUser;
  }
  return Kind::Other;
}

std::string_view CacheEntries::userIdOf(const std::string& key) {
  // Valid only while key lives; the view points into it.
  return std::string_view(key).substr(0, key.size() - kUidSuffix.size());
}

std::size_t CacheEntries::verifierCount() const {
  const auto isVerifier = [](const std::string& text) { return !text.empty() && text[0] == '$'; };
  // Both places are counted because a "<uid>" member keeps any value in userOfUid_, a "$" one
  // included.
  const auto inOthers = std::count_if(others_.begin(), others_.end(), [&](const auto& member) {
    return isVerifier(member.second);
  });
  const auto inUsers = std::count_if(userOfUid_.begin(), userOfUid_.end(),
                                     [&](const auto& entry) { return isVerifier(entry.userId); });
  return static_cast<std::size_t>(inOthers + inUsers);
}

std::string CacheEntries::get(const std::string& key) const {
  switch (kindOf(key)) {
  case Kind::UserOfUid: {
    // Every "<uid>" member lives in userOfUid_, so a miss there is final and the map is not
    // searched.
    const auto it = findIn(userOfUid_, *uidOf(key), byUid);
    return it == userOfUid_.end() ? "" : it->userId;
  }
  case Kind::UidOfUser: {
    const auto it = findIn(uidOfUser_, userIdOf(key), byUserId);
    if (it != uidOfUser_.end()) {
      return std::to_string(it->uid);
    }
    // A "_uid" member whose value is not a uid was stored in others_, so the search falls through
    // to the map.
    break;
  }
  case Kind::Other:
    break;
  }
  const auto it = others_.find(key);
  return it == others_.end() ? "" : it->second;
}

bool CacheEntries::insert(const std::string& key, const std::string& value) {
  return putCompact(key, value, false);
}

void CacheEntries::assign(const std::string& key, const std::string& value) {
  putCompact(key, value, true);
}

// A member lives in exactly one place: a uid's member in its array whatever its value, a user
// id's uid in its array when the value is a uid, anything else in the map.
bool CacheEntries::putCompact(const std::string& key, const std::string& value, bool replace) {
  const auto kind = kindOf(key);
  if (kind == Kind::UserOfUid) {
    const auto uid = *uidOf(key);
    // The insertion point found here keeps userOfUid_ sorted; a "<uid>" member is stored here
    // whatever its value.
    const auto it = lowerBound(userOfUid_, uid, byUid);
    if (it != userOfUid_.end() && it->uid == uid) {
      if (replace) {
        it->userId = value;
      }
      return false;
    }
    userOfUid_.insert(it, {uid, value});
    return true;
  }
  if (kind == Kind::UidOfUser) {
    const auto userId = userIdOf(key);
    const auto it = lowerBound(uidOfUser_, userId, byUserId);
    const bool inArray = it != uidOfUser_.end() && it->userId == userId;
    // Checked only when the array misses, since a member is never in both places.
    const bool inMap = !inArray && others_.count(key) != 0;
    if ((inArray || inMap) && !replace) {
      return false;
    }
    if (inArray) {
      // After the erase, the iterator no longer holds, so the insertion point is searched again
      // below.
      uidOfUser_.erase(it);
    }
    others_.erase(key);
    // Replacing "u_uid" with "x" moves the member from the array to the map; replacing it with "5"
    // moves it back.
    if (const auto uid = uidOf(value)) {
      uidOfUser_.insert(lowerBound(uidOfUser_, userId, byUserId), {std::string(userId), *uid});
    } else {
      others_[key] = value;
    }
    // False when the member existed, whether or not it was replaced.
    return !(inArray || inMap);
  }
  if (replace) {
    const bool added = others_.count(key) == 0;
    others_[key] = value;
    return added;
  }
  return others_.emplace(key, value).second;
}

void CacheEntries::clear() {
  uidOfUser_.clear();
  userOfUid_.clear();
  others_.clear();
}

std::size_t CacheEntries::size() const {
  // A sum is exact because a member lives in only one place.
  return uidOfUser_.size() + userOfUid_.size() + others_.size();
}

void CacheEntries::forEach(
    const std::function<void(const std::string&, const std::string&)>& visit) const {
  for (const auto& entry : uidOfUser_) {
    // The name and text are rebuilt: the entry {"u", 5} is visited as "u_uid" -> "5", the text it
    // was read from.
    visit(entry.userId + kUidSuffix, std::to_string(entry.uid));
  }
  for (const auto& entry : userOfUid_) {
    visit(std::to_string(entry.uid), entry.userId);
  }
  for (const auto& [key, value] : others_) {
    visit(key, value);
  }
}

CacheEntries CacheEntries::from(std::vector<std::pair<std::string, std::string>> members) {
  CacheEntries entries;
  for (auto& [key, value] : members) {
    const auto kind = kindOf(key);
    const auto uid = uidOf(value);
    if (kind == Kind::UserOfUid) {
      // kindOf already proved the name is a uid, so the dereference holds.
      entries.userOfUid_.push_back({*uidOf(key), std::move(value)});
    } else if (kind == Kind::UidOfUser && uid) {
      entries.uidOfUser_.push_back({std::string(userIdOf(key)), *uid});
    } else {
      entries.others_.emplace(std::move(key), std::move(value));
    }
  }
  const auto sortUnique = [](auto& vector, auto keyOf) {
    // stable_sort keeps equal keys in input order, so unique keeps the first value given for a
    // name.
    std::stable_sort(vector.begin(), vector.end(),
                     [&](const auto& a, const auto& b) { return keyOf(a) < keyOf(b); });
    vector.erase(std::unique(vector.begin(), vector.end(),
                             [&](const auto& a, const auto& b) { return keyOf(a) == keyOf(b); }),
                 vector.end());
    // Drops the spare capacity left by push_back, which is the memory saving the class exists for.
    vector.shrink_to_fit();
  };
  sortUnique(entries.uidOfUser_, byUserId);
  sortUnique(entries.userOfUid_, byUid);
  return entries;
}

} // namespace quorvex::agent
