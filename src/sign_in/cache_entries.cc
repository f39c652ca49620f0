/*
 * Stores each member by the form of its name. "<uid>" members go to userOfUid_ whatever their
 * text; "<user id>_uid" members go to uidOfUser_ while their text reads back as a uid; everything
 * else goes to others_. Both arrays stay sorted through binary-searched insertion. User id texts
 * live in texts_, addressed by offset and size, and store lets a uid's member reuse the copy made
 * for its user's "_uid" member. A replaced or erased text is reclaimed only by clear or by a
 * rebuild through from.
 */
#include "sign_in/cache_entries.h"

#include <algorithm>

namespace quorvex::agent {

namespace {

const std::string kUidSuffix = "_uid";

} // namespace

std::optional<std::uint32_t> CacheEntries::uidOf(const std::string& text) {
  // Only the canonical decimal form is accepted, so the member is written back unchanged. "0" and
  // "1500" pass; "007", "+5", "" and eleven digits fail. Ten digits can still exceed 32 bits,
  // hence the check below.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = std::stoull(text);
  if (value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

CacheEntries::Kind CacheEntries::kindOf(const std::string& key) {
  // Digits come first: a name that is a canonical uid is a "<uid>" member. Digits with a leading
  // zero fall through to the suffix test and then to Other.
  if (uidOf(key)) {
    return Kind::UserOfUid;
  }
  // The name must be longer than the suffix, so "_uid" alone stays Other instead of naming an
  // empty user id.
  if (key.size() > kUidSuffix.size() &&
      key.compare(key.size() - kUidSuffix.size(), kUidSuffix.size(), kUidSuffix) == 0) {
    return Kind::UidOfUser;
  }
  return Kind::Other;
}

std::string_view CacheEntries::userIdOf(const std::string& key) {
  // Expects a key of Kind::UidOfUser; the view points into key, so it must not outlive it.
  return std::string_view(key).substr(0, key.size() - kUidSuffix.size());
}

std::size_t CacheEntries::verifierCount() const {
  const auto inOthers = std::count_if(others_.begin(), others_.end(), [&](const auto& member) {
    return isVerifier(member.second);
  });
  // uidOfUser_ holds only uids, never verifiers, but a "<uid>" member keeps any text in
  // userOfUid_, so that array is counted as well.
  const auto inUsers = std::count_if(userOfUid_.begin(), userOfUid_.end(), [&](const auto& entry) {
    return isVerifier(view(entry.userId));
  });
  return static_cast<std::size_t>(inOthers + inUsers);
}

template <typename Self> auto CacheEntries::userIdBound(Self& self, std::string_view userId) {
  // The comparator reads each entry's user id through self.view, so the search compares the texts
  // in texts_. Whether Self is const decides whether the returned iterator is const.
  return std::lower_bound(self.uidOfUser_.begin(), self.uidOfUser_.end(), userId,
                          [&self](const UidOfUser& entry, std::string_view id) {
                            return self.view(entry.userId) < id;
                          });
}

template <typename Self> auto CacheEntries::findUserId(Self& self, std::string_view userId) {
  const auto it = userIdBound(self, userId);
  return it != self.uidOfUser_.end() && self.view(it->userId) == userId ? it
                                                                        : self.uidOfUser_.end();
}

template <typename Self> auto CacheEntries::uidBound(Self& self, std::uint32_t uid) {
  return std::lower_bound(self.userOfUid_.begin(), self.userOfUid_.end(), uid,
                          [](const UserOfUid& entry, std::uint32_t id) { return entry.uid < id; });
}

template <typename Self> auto CacheEntries::findUid(Self& self, std::uint32_t uid) {
  const auto it = uidBound(self, uid);
  return it != self.userOfUid_.end() && it->uid == uid ? it : self.userOfUid_.end();
}

CacheEntries::Text CacheEntries::append(std::string_view text) {
  const Text stored{static_cast<std::uint32_t>(texts_.size()),
                    static_cast<std::uint32_t>(text.size())};
  texts_.append(text);
  return stored;
}

CacheEntries::Text CacheEntries::store(std::string_view text) {
  const auto same = findUserId(*this, text);
  // Reuses an existing copy: after "alice@d_uid" is in the array, store("alice@d") returns that
  // entry's offset instead of appending a second copy.
  return same != uidOfUser_.end() ? same->userId : append(text);
}

std::string CacheEntries::get(const std::string& key) const {
  switch (kindOf(key)) {
  case Kind::UserOfUid: {
    const auto it = findUid(*this, *uidOf(key));
    return it == userOfUid_.end() ? "" : std::string(view(it->userId));
  }
  case Kind::UidOfUser: {
    const auto it = findUserId(*this, userIdOf(key));
    if (it != uidOfUser_.end()) {
      return std::to_string(it->uid);
    }
    // A "_uid" member whose text is not a uid is kept in others_, so the map is searched next.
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
    const auto it = uidBound(*this, uid);
    // For an existing uid member, insert leaves it unchanged and returns false, while assign
    // points it at the new text.
    if (it != userOfUid_.end() && it->uid == uid) {
      if (replace) {
        it->userId = store(value);
      }
      return false;
    }
    userOfUid_.insert(it, {uid, store(value)});
    return true;
  }
  if (kind == Kind::UidOfUser) {
    const auto userId = userIdOf(key);
    const auto it = userIdBound(*this, userId);
    const bool inArray = it != uidOfUser_.end() && view(it->userId) == userId;
    const bool inMap = !inArray && others_.count(key) != 0;
    if ((inArray || inMap) && !replace) {
      return false;
    }
    // The name is removed from the map first, so a member whose value changes from text to a uid
    // leaves the map as it enters the array. For example, "bob@d_uid" set to "x" and then to "7"
    // moves into uidOfUser_.
    others_.erase(key);
    if (const auto uid = uidOf(value)) {
      if (inArray) {
        it->uid = *uid;
      } else {
        uidOfUser_.insert(it, {append(userId), *uid});
      }
    } else {
      // A value that is no longer a uid takes the member out of the array and puts it in the map.
      if (inArray) {
        uidOfUser_.erase(it);
      }
      others_[key] = value;
    }
    return !(inArray || inMap);
  }
  if (replace) {
    const bool added = others_.count(key) == 0;
    others_[key] = value;
    return added;
  }
  return others_.emplace(key, value).second;
}

bool CacheEntries::erase(const std::string& key) {
  switch (kindOf(key)) {
  case Kind::UserOfUid: {
    const auto it = findUid(*this, *uidOf(key));
    if (it == userOfUid_.end()) {
      return false;
    }
    userOfUid_.erase(it);
    return true;
  }
  case Kind::UidOfUser: {
    const auto it = findUserId(*this, userIdOf(key));
    if (it != uidOfUser_.end()) {
      // Its text stays in the buffer, as a replaced one does; a "<uid>" member may share it.
      uidOfUser_.erase(it);
      return true;
    }
    break;
  }
  case Kind::Other:
    break;
  }
  return others_.erase(key) != 0;
}

void CacheEntries::clear() {
  texts_.clear();
  uidOfUser_.clear();
  userOfUid_.clear();
  others_.clear();
}

std::size_t CacheEntries::size() const {
  return uidOfUser_.size() + userOfUid_.size() + others_.size();
}

void CacheEntries::forEach(
    const std::function<void(const std::string&, const std::string&)>& visit) const {
  for (const auto& entry : uidOfUser_) {
    // Names are rebuilt from the compact form, user id plus "_uid" and a uid as decimal text.
    // These match the names read, because only canonical uids were stored compactly.
    visit(std::string(view(entry.userId)) + kUidSuffix, std::to_string(entry.uid));
  }
  for (const auto& entry : userOfUid_) {
    visit(std::to_string(entry.uid), std::string(view(entry.userId)));
  }
  for (const auto& [key, value] : others_) {
    visit(key, value);
  }
}

void CacheEntries::forEachUid(
    const std::function<void(std::string_view, std::uint32_t)>& visit) const {
  for (const auto& entry : uidOfUser_) {
    visit(view(entry.userId), entry.uid);
  }
}

// The user ids of the "_uid" members are copied first and sorted, so that the uid members find
// their user ids among them and share the copies.
CacheEntries CacheEntries::from(std::vector<std::pair<std::string, std::string>> members) {
  CacheEntries entries;
  std::size_t userIdBytes = 0;
  for (const auto& [key, value] : members) {
    // The first pass sizes the buffer for the user ids that will go into the array, so the appends
    // below do not reallocate it.
    if (kindOf(key) == Kind::UidOfUser && uidOf(value)) {
      userIdBytes += key.size() - kUidSuffix.size();
    }
  }
  entries.texts_.reserve(userIdBytes);
  for (auto& [key, value] : members) {
    const auto uid = uidOf(value);
    if (kindOf(key) == Kind::UidOfUser && uid) {
      entries.uidOfUser_.push_back({entries.append(userIdOf(key)), *uid});
    }
  }
  // Stable, so that of a member named twice the first value stays.
  std::stable_sort(entries.uidOfUser_.begin(), entries.uidOfUser_.end(),
                   [&](const UidOfUser& a, const UidOfUser& b) {
                     return entries.view(a.userId) < entries.view(b.userId);
                   });
  // std::unique keeps the first of each run of equal user ids, which after the stable sort is the
  // one that came first in members.
  entries.uidOfUser_.erase(std::unique(entries.uidOfUser_.begin(), entries.uidOfUser_.end(),
                                       [&](const UidOfUser& a, const UidOfUser& b) {
                                         return entries.view(a.userId) == entries.view(b.userId);
                                       }),
                           entries.uidOfUser_.end());
  // This pass runs after the sort, so store can find a user's copy by binary search and a "<uid>"
  // member shares the text of the matching "_uid" member.
  for (auto& [key, value] : members) {
    const auto kind = kindOf(key);
    if (kind == Kind::UserOfUid) {
      entries.userOfUid_.push_back({*uidOf(key), entries.store(value)});
    } else if (kind != Kind::UidOfUser || !uidOf(value)) {
      entries.others_.emplace(std::move(key), std::move(value));
    }
  }
  // Sorted and deduplicated the same way as the user ids, so a uid given twice keeps its first
  // user id.
  std::stable_sort(entries.userOfUid_.begin(), entries.userOfUid_.end(),
                   [](const UserOfUid& a, const UserOfUid& b) { return a.uid < b.uid; });
  entries.userOfUid_.erase(
      std::unique(entries.userOfUid_.begin(), entries.userOfUid_.end(),
                  [](const UserOfUid& a, const UserOfUid& b) { return a.uid == b.uid; }),
      entries.userOfUid_.end());
  entries.texts_.shrink_to_fit();
  entries.uidOfUser_.shrink_to_fit();
  entries.userOfUid_.shrink_to_fit();
  return entries;
}

} // namespace quorvex::agent
