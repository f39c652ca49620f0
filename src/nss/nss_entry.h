// The cached entries of the NSS module's two databases: how each is read from a Lookup record
// and packed into a caller's buffer. Nothing here touches a socket, so it is tested by tables.
#pragma once

#include "nss/nss_status.h"

#include <grp.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace quorvex::agent {

// One cached passwd entry.
struct PasswdEnt {
  using Result = passwd;

  std::string name_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string gecos_;
  std::string dir_;
  std::string shell_;

  unsigned number() const { return uid_; }
};

// One cached group entry; its member list is always empty.
struct GroupEnt {
  using Result = group;

  std::string name_;
  std::string password_;
  gid_t gid_ = 0;

  unsigned number() const { return gid_; }
};

// The entry a Lookup record (the "status" member of a successful reply) describes; nullopt for a
// record that is not an object, lacks a member, holds one of another type, names the account in
// a way that could not appear in a passwd or group line, or gives an id of 0 or (id_t)-1.
//
// passwd: "userId" (string), "uid"."id" (integer), "gid" (integer).
// group: "userId" if present, else "domain" (string); "uid"."id" if "uid" is present, else
// "gid" (integer). A user record thus gives the user's own group.
std::optional<PasswdEnt> passwdFromRecord(const nlohmann::json& record);
std::optional<GroupEnt> groupFromRecord(const nlohmann::json& record);

// Room the five strings of a passwd entry take in the caller's buffer, with their zero bytes.
std::size_t requiredSize(const PasswdEnt& entry);

// Room a group entry takes: name and password with their zero bytes, then the empty member
// list (one null pointer) and the most padding its alignment can need, so that the size does
// not depend on where the caller's buffer starts.
std::size_t requiredSize(const GroupEnt& entry);

// Fills result, with every string (and the member list) inside buffer. BufferTooSmall, with
// neither result nor buffer touched, when length is below requiredSize(entry).
NssOutcome pack(const PasswdEnt& entry, passwd* result, char* buffer, std::size_t length);
NssOutcome pack(const GroupEnt& entry, group* result, char* buffer, std::size_t length);

} // namespace quorvex::agent
