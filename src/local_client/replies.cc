#include "local_client/replies.h"

namespace quorvex::agent {

namespace {

using nlohmann::json;

// Typed reading of one member: unset when it is missing or of another type.
template <typename T> std::optional<T> member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? std::optional<T>(it->get<std::string>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? std::optional<T>(it->get<bool>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return it->is_number_unsigned() ? std::optional<T>(it->get<T>()) : std::nullopt;
  } else {
    return it->is_number_integer() ? std::optional<T>(it->get<T>()) : std::nullopt;
  }
}

template <typename T> json valueOrNull(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

// A list of names: each a string, or what another value writes as.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> names;
  if (list.is_array()) {
    for (const auto& name : list) {
      names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    }
  }
  return names;
}

} // namespace

std::optional<FailureKind> Verdict::kind() const {
  return ok || !description ? std::nullopt : failureKindOf(*description);
}

std::optional<Verdict> Verdict::fromJson(const json& reply) {
  const auto ok = reply.is_object() ? member<bool>(reply, "status") : std::nullopt;
  if (!ok) {
    return std::nullopt;
  }
  if (*ok) {
    return success();
  }
  return Verdict{false, member<std::string>(reply, "status_description")};
}

json Verdict::toJson() const {
  json reply = {{"status", ok}};
  if (description) {
    reply["status_description"] = *description;
  }
  return reply;
}

json AccountRecord::toJson() const {
  json record = json::object();
  if (userId) {
    record["userId"] = *userId;
  }
  if (uid) {
    record["uid"] = {{"id", *uid}};
  }
  record["domain"] = domain;
  record["gid"] = gid;
  return record;
}

std::optional<LookupReply> LookupReply::fromJson(const json& reply) {
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  if (status == reply.end() || !status->is_object()) {
    return std::nullopt;
  }
  return LookupReply{*status};
}

json LookupReply::toJson() const {
  return {{"status", record}};
}

StatusReply StatusReply::fromJson(const json& reply) {
  StatusReply status;
  if (!reply.is_object()) {
    return status;
  }
  status.domain = member<std::string>(reply, "domain");
  status.joined = member<bool>(reply, "joined");
  status.joinedSince = member<std::int64_t>(reply, "joined_since");
  status.backendLink = member<std::string>(reply, "backend_link");
  status.backendLinkSince = member<std::int64_t>(reply, "backend_link_since");
  status.identityServerReachable = member<bool>(reply, "identity_server_reachable");
  status.cachedUsers = member<std::uint64_t>(reply, "cached_users");
  status.lockedOutUsers = names(reply.value("locked_out_users", json()));
  status.lockedOutCount = member<std::uint64_t>(reply, "locked_out_count");
  status.storeWritable = member<bool>(reply, "store_writable");
  status.storeFailureSince = member<std::int64_t>(reply, "store_failure_since");
  status.storeFailure = member<std::string>(reply, "store_failure");
  const auto pending = reply.find("store_pending");
  if (pending != reply.end() && pending->is_array()) {
    status.storePending = names(*pending);
  }
  status.version = member<std::string>(reply, "version");
  return status;
}

json StatusReply::toJson() const {
  return {{"status", true},
          {"domain", valueOrNull(domain)},
          {"joined", valueOrNull(joined)},
          {"joined_since", valueOrNull(joinedSince)},
          {"backend_link", valueOrNull(backendLink)},
          {"backend_link_since", valueOrNull(backendLinkSince)},
          {"identity_server_reachable", valueOrNull(identityServerReachable)},
          {"cached_users", valueOrNull(cachedUsers)},
          {"locked_out_users", lockedOutUsers},
          {"locked_out_count", valueOrNull(lockedOutCount)},
          {"store_writable", valueOrNull(storeWritable)},
          {"store_failure_since", valueOrNull(storeFailureSince)},
          {"store_failure", valueOrNull(storeFailure)},
          {"store_pending", storePending.value_or(std::vector<std::string>{})},
          {"version", valueOrNull(version)}};
}

UsersReply UsersReply::fromJson(const json& reply) {
  UsersReply listed;
  const auto users = reply.is_object() ? reply.value("users", json()) : json();
  if (!users.is_array()) {
    return listed;
  }
  for (const auto& entry : users) {
    if (!entry.is_object()) {
      continue;
    }
    User user;
    user.name = member<std::string>(entry, "name").value_or("");
    user.uid = member<std::int64_t>(entry, "uid");
    user.gid = member<std::int64_t>(entry, "gid").value_or(0);
    user.confirmed = member<std::int64_t>(entry, "confirmed");
    user.verifier = member<bool>(entry, "verifier").value_or(false);
    user.verifierSince = member<std::int64_t>(entry, "verifier_since");
    user.failures = member<std::uint64_t>(entry, "failures").value_or(0);
    user.lockedUntil = member<std::int64_t>(entry, "locked_until");
    listed.users.push_back(std::move(user));
  }
  return listed;
}

json UsersReply::toJson() const {
  auto list = json::array();
  for (const auto& user : users) {
    list.push_back({{"name", user.name},
                    {"uid", valueOrNull(user.uid)},
                    {"gid", user.gid},
                    {"confirmed", valueOrNull(user.confirmed)},
                    {"verifier", user.verifier},
                    {"verifier_since", valueOrNull(user.verifierSince)},
                    {"failures", user.failures},
                    {"locked_until", valueOrNull(user.lockedUntil)}});
  }
  return {{"status", true}, {"users", std::move(list)}};
}

} // namespace quorvex::agent
