// The members of the offline cache document, held compactly: the two kinds every known user has
// ("<user id>_uid" -> uid and "<uid>" -> user id) in sorted arrays with the uid as a number,
// everything else (password verifiers, members of an unexpected form) in a hash map. Behaves as
// one map from member name to text, so the stored document is written back exactly as read;
// with ten thousand users it takes about half the memory of a hash map of strings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex::agent {

class CacheEntries {
public:
  // The member's text; empty when there is none.
  std::string get(const std::string& key) const;
  // Adds the member unless one of that name exists; true when it was added.
  bool insert(const std::string& key, const std::string& value);
  // Adds or replaces the member.
  void assign(const std::string& key, const std::string& value);
  void clear();
  std::size_t size() const;
  // The users with a password verifier: members whose text is a crypt string ("$" first), which
  // no uid or user id is.
  std::size_t verifierCount() const;
  // Every member, in no particular order.
  void forEach(const std::function<void(const std::string&, const std::string&)>& visit) const;

  // Builds the entries from a whole document's members at once (faster than inserting one by
  // one); a member named twice keeps its first value.
  static CacheEntries from(std::vector<std::pair<std::string, std::string>> members);

private:
  struct UidOfUser {
    std::string userId;
    std::uint32_t uid;
  };
  struct UserOfUid {
    std::uint32_t uid;
    std::string userId;
  };

  // Where a member of this name lives when its value has the compact form.
  enum class Kind { UidOfUser, UserOfUid, Other };
  static Kind kindOf(const std::string& key);
  // The value as a uid when it reads back as exactly the same text.
  static std::optional<std::uint32_t> uidOf(const std::string& text);
  // The user id in a "<user id>_uid" member name, without a copy: looked up on every Lookup.
  static std::string_view userIdOf(const std::string& key);

  // Adds the member, or with `replace` replaces it; true when it was not there before.
  bool putCompact(const std::string& key, const std::string& value, bool replace);

  std::vector<UidOfUser> uidOfUser_; // sorted by user id
  std::vector<UserOfUid> userOfUid_; // sorted by uid
  std::unordered_map<std::string, std::string> others_;
};

} // namespace quorvex::agent
