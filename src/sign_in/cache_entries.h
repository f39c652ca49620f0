// The members of the offline cache document, held compactly: the two kinds every known user has
// ("<user id>_uid" -> uid and "<uid>" -> user id) in sorted arrays with the uid as a number and
// the user id as a place in one buffer of texts, where a user's two members share one copy of
// the user id; everything else (password verifiers, members of an unexpected form) in a hash
// map. Behaves as one map from member name to text, so the stored document is written back
// exactly as read; ten thousand users take about 0.4 MB (a hash map of strings: about 3 MB).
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
  // Removes the member; true when there was one.
  bool erase(const std::string& key);
  void clear();
  std::size_t size() const;
  // The users with a password verifier: members whose text is a crypt string ("$" first), which
  // no uid or user id is.
  std::size_t verifierCount() const;
  // Every member, in no particular order.
  void forEach(const std::function<void(const std::string&, const std::string&)>& visit) const;
  // Every user id whose "_uid" member holds a uid (as a uid reads back: digits, no leading
  // zero, 32 bits), with the uid, in user id order.
  void forEachUid(const std::function<void(std::string_view, std::uint32_t)>& visit) const;

  // Whether a member's text is a password verifier: a crypt string ("$" first), which no uid or
  // user id is.
  static bool isVerifier(std::string_view text) { return !text.empty() && text[0] == '$'; }

  // Builds the entries from a whole document's members at once (faster than inserting one by
  // one); a member named twice keeps its first value.
  static CacheEntries from(std::vector<std::pair<std::string, std::string>> members);

private:
  // A text in texts_.
  struct Text {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct UidOfUser {
    Text userId;
    std::uint32_t uid;
  };
  struct UserOfUid {
    std::uint32_t uid;
    Text userId;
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

  std::string_view view(Text text) const { return {texts_.data() + text.offset, text.size}; }
  // A new copy of text at the end of texts_. A replaced text stays in the buffer (members are
  // rarely replaced).
  Text append(std::string_view text);
  // The copy of text that a user's "_uid" member has, or else a new one.
  Text store(std::string_view text);
  // The first entry (of self, const or not) not below the user id or uid, and the entry with
  // exactly that one or the end.
  template <typename Self> static auto userIdBound(Self& self, std::string_view userId);
  template <typename Self> static auto findUserId(Self& self, std::string_view userId);
  template <typename Self> static auto uidBound(Self& self, std::uint32_t uid);
  template <typename Self> static auto findUid(Self& self, std::uint32_t uid);

  std::string texts_;
  std::vector<UidOfUser> uidOfUser_; // sorted by user id
  std::vector<UserOfUid> userOfUid_; // sorted by uid
  std::unordered_map<std::string, std::string> others_;
};

} // namespace quorvex::agent
