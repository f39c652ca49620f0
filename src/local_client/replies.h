// The replies of the local protocol, one struct each: its writing (what the daemon sends:
// compact, keys in byte order) and its reading (what a client takes from it; a reply a client
// cannot use is nullopt, never a success).
#pragma once

#include "local_client/failure_kind.h"
#include "local_client/health_report.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::agent {

// {"status":true}, {"status":false,"status_description":TEXT}, or {"status":false} alone (a
// session that could not be opened says no more).
struct Verdict {
  bool ok = true;
  std::optional<std::string> description;

  static Verdict success() { return {}; }
  static Verdict failure(std::string description) { return {false, std::move(description)}; }
  static Verdict failure(FailureKind kind) { return failure(std::string(wireText(kind))); }
  // The kind of a failure whose text is one of the fixed ones.
  std::optional<FailureKind> kind() const;

  // nullopt when the reply is no object with a boolean "status"; a failure's description is unset
  // when "status_description" is missing or no string.
  static std::optional<Verdict> fromJson(const nlohmann::json& reply);
  nlohmann::json toJson() const;
};

// Whether a reply's text, as the daemon writes it (compact, keys in byte order, so "status" comes
// first), is a failure. Reads the first bytes only.
bool isFailureText(std::string_view text);

// A record of the name service as the daemon makes it: a domain user's, or (without userId and
// uid) the domain's group. A user's record from the backend is passed on as the backend gave it
// (LookupReply), with members of its own.
struct AccountRecord {
  std::optional<std::string> userId;
  // Under "uid":{"id":...}.
  std::optional<std::int64_t> uid;
  std::string domain;
  std::int64_t gid = 0;

  nlohmann::json toJson() const;
};

// {"status":<the record>}, a Lookup's success.
struct LookupReply {
  nlohmann::json record;

  // nullopt when "status" is no object.
  static std::optional<LookupReply> fromJson(const nlohmann::json& reply);
  nlohmann::json toJson() const;
};

// {"status":true, "domain", "joined", ...}: the agent's state (see zebctl(8)). Read leniently,
// as a newer or older daemon may answer: a member missing or of another type reads as unset.
struct StatusReply {
  std::optional<std::string> domain;
  std::optional<bool> joined;
  // Seconds since the epoch; unset when null.
  std::optional<std::int64_t> joinedSince;
  std::optional<std::string> backendLink;
  std::optional<std::int64_t> backendLinkSince;
  std::optional<bool> identityServerReachable;
  std::optional<std::uint64_t> cachedUsers;
  std::vector<std::string> lockedOutUsers;
  std::optional<std::uint64_t> lockedOutCount;
  std::optional<bool> storeWritable;
  std::optional<std::int64_t> storeFailureSince;
  std::optional<std::string> storeFailure;
  // unset when the daemon did not say.
  std::optional<std::vector<std::string>> storePending;
  std::optional<std::string> version;
  // How the daemon is doing; unset when the daemon did not say (an older one).
  std::optional<HealthReport> health;

  static StatusReply fromJson(const nlohmann::json& reply);
  nlohmann::json toJson() const;
};

// {"status":true,"users":[...]}: what is kept for each user the daemon knows, never a verifier.
struct UsersReply {
  struct User {
    std::string name;
    std::optional<std::int64_t> uid;
    std::int64_t gid = 0;
    // Times in seconds since the epoch; unset when null.
    std::optional<std::int64_t> confirmed;
    bool verifier = false;
    std::optional<std::int64_t> verifierSince;
    std::uint64_t failures = 0;
    std::optional<std::int64_t> lockedUntil;
  };
  std::vector<User> users;

  // Entries that are no objects are left out; a member missing reads as unset.
  static UsersReply fromJson(const nlohmann::json& reply);
  nlohmann::json toJson() const;
};

} // namespace quorvex::agent
