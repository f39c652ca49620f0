/*
 * Turns a JSON record from the daemon into a passwd or group entry, then copies that entry into a
 * buffer the caller supplies. The record functions check the name and ids and fill in a fixed
 * password, home prefix and shell. pack first compares length with requiredSize and writes nothing
 * when it falls short. After that check, every copy fits in the buffer. A group's member list is a
 * single null pointer, placed after the strings at the next pointer-aligned address.
 */
#include "nss/nss_entry.h"

#include "local_client/input_validation.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace quorvex::agent {

namespace {

using nlohmann::json;

// Both the passwd and the group entry carry this as their password field.
constexpr const char* kPassword = "*";
constexpr const char* kHomePrefix = "/home/";
constexpr const char* kShell = "/bin/bash";

// An id the module hands out: an integer that fits 32 bits and is neither root's 0 nor the
// (id_t)-1 that the C library reserves for "no id".
std::optional<unsigned> idOf(const json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    // An unsigned UINT32_MAX (4294967295) is rejected along with 0, so accepted ids run from 1 to
    // 4294967294.
    if (id == 0 || id >= UINT32_MAX) {
      return std::nullopt;
    }
    return static_cast<unsigned>(id);
  }
  // Negative integers arrive on this signed path and fail the <= 0 test.
  const auto id = value.get<std::int64_t>();
  if (id <= 0 || id >= static_cast<std::int64_t>(UINT32_MAX)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(id);
}

// The string member key of object, when it is one.
const std::string* stringMember(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return nullptr;
  }
  // The pointer refers to the string stored inside record, so it stays usable only while record
  // lives.
  return found->get_ptr<const std::string*>();
}

// The id under "uid"."id".
std::optional<unsigned> userIdNumber(const json& record) {
  const auto uid = record.find("uid");
  if (uid == record.end() || !uid->is_object()) {
    return std::nullopt;
  }
  const auto id = uid->find("id");
  if (id == uid->end()) {
    return std::nullopt;
  }
  return idOf(*id);
}

// The group id is a plain integer member, unlike the user id nested under "uid".
std::optional<unsigned> gidNumber(const json& record) {
  const auto gid = record.find("gid");
  if (gid == record.end()) {
    return std::nullopt;
  }
  return idOf(*gid);
}

// Copies text and its zero byte to *cursor, moves the cursor past them and returns the copy.
char* copyString(const std::string& text, char*& cursor) {
  char* copy = cursor;
  // The copy is size + 1 bytes so that the terminating zero comes along; the caller has already
  // checked the room.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  cursor += text.size() + 1;
  return copy;
}

} // namespace

std::optional<PasswdEnt> passwdFromRecord(const json& record) {
  if (!record.is_object()) {
    return std::nullopt;
  }
  const std::string* userId = stringMember(record, "userId");
  const auto uid = userIdNumber(record);
  const auto gid = gidNumber(record);
  if (userId == nullptr || !isValidUserName(*userId) || !uid || !gid) {
    return std::nullopt;
  }
  // gecos repeats the name. The home directory is built from the name, so userId "ann" gives
  // "/home/ann".
  return PasswdEnt{*userId, kPassword, *uid, *gid, *userId, kHomePrefix + *userId, kShell};
}

std::optional<GroupEnt> groupFromRecord(const json& record) {
  if (!record.is_object()) {
    return std::nullopt;
  }
  std::string name;
  if (record.contains("userId")) {
    const std::string* userId = stringMember(record, "userId");
    if (userId == nullptr || !isValidUserName(*userId)) {
      return std::nullopt;
    }
    name = *userId;
  } else {
    const std::string* domain = stringMember(record, "domain");
    if (domain == nullptr || !isValidDomainName(*domain)) {
      return std::nullopt;
    }
    name = *domain;
  }
  // When a record has "uid", the group id is the user's own uid rather than any "gid" it holds.
  const auto gid = record.contains("uid") ? userIdNumber(record) : gidNumber(record);
  if (!gid) {
    return std::nullopt;
  }
  return GroupEnt{std::move(name), kPassword, *gid};
}

std::size_t requiredSize(const PasswdEnt& entry) {
  // The 5 is one zero byte per string. For name "ab": 2 + 1 + 2 + 8 ("/home/ab") + 9 ("/bin/bash")
  // + 5 = 27.
  return entry.name_.size() + entry.password_.size() + entry.gecos_.size() + entry.dir_.size() +
         entry.shell_.size() + 5;
}

std::size_t requiredSize(const GroupEnt& entry) {
  // With 8-byte pointers and name "ab": 2 + 1 + 2 zero bytes + 7 padding + 8 pointer = 20.
  return entry.name_.size() + entry.password_.size() + 2 + (alignof(char*) - 1) + sizeof(char*);
}

NssOutcome pack(const PasswdEnt& entry, passwd* result, char* buffer, std::size_t length) {
  if (result == nullptr || buffer == nullptr) {
    // A null result or buffer is reported as NotFound, not BufferTooSmall.
    return NssOutcome::NotFound;
  }
  if (length < requiredSize(entry)) {
    return NssOutcome::BufferTooSmall;
  }
  char* cursor = buffer;
  result->pw_uid = entry.uid_;
  result->pw_gid = entry.gid_;
  result->pw_name = copyString(entry.name_, cursor);
  result->pw_passwd = copyString(entry.password_, cursor);
  result->pw_gecos = copyString(entry.gecos_, cursor);
  result->pw_dir = copyString(entry.dir_, cursor);
  result->pw_shell = copyString(entry.shell_, cursor);
  return NssOutcome::Found;
}

NssOutcome pack(const GroupEnt& entry, group* result, char* buffer, std::size_t length) {
  if (result == nullptr || buffer == nullptr) {
    return NssOutcome::NotFound;
  }
  if (length < requiredSize(entry)) {
    return NssOutcome::BufferTooSmall;
  }
  char* cursor = buffer;
  result->gr_gid = entry.gid_;
  result->gr_name = copyString(entry.name_, cursor);
  result->gr_passwd = copyString(entry.password_, cursor);
  // The member list follows the strings at the next address suited to a pointer.
  const auto misalignment = reinterpret_cast<std::uintptr_t>(cursor) % alignof(char*);
  if (misalignment != 0) {
    // For example, a cursor address that is 5 past an 8-byte boundary moves forward 3 bytes.
    cursor += alignof(char*) - misalignment;
  }
  // Placement new builds the null terminator of gr_mem inside the caller's buffer.
  result->gr_mem = new (cursor) char*(nullptr);
  return NssOutcome::Found;
}

} // namespace quorvex::agent
