/*
 * Reads and writes the local protocol's replies as nlohmann JSON. The helpers in the anonymous
 * namespace do the lenient reading. member gives a typed value or nothing, objectMember and names
 * turn a member of the wrong type into an empty object or list, and the count helpers pair each
 * kind with its member through the name tables. The health, status and users readers take what
 * they can and leave the rest unset or zero, and their writers put most unset optionals as null so
 * that the same reader takes them back as unset. Verdict and isFailureText tell success from
 * failure, the first from a parsed value and the second from raw text.
 */
#include "local_client/replies.h"

namespace quorvex::agent {

namespace {

using nlohmann::json;

// Typed reading of one member: unset when it is missing or of another type.
template <typename T> std::optional<T> member(const json& object, const char* key) {
  // An absent key reads as unset just as a key of the wrong type does, so callers cannot tell the
  // two apart.
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? std::optional<T>(it->get<std::string>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? std::optional<T>(it->get<bool>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // The library stores a negative integer as signed, so it reads as unset here instead of
    // wrapping: "failures":-1 gives nothing, and the caller's value_or(0) makes it 0.
    return it->is_number_unsigned() ? std::optional<T>(it->get<T>()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    // Any number is taken, so an integer member such as 2 reads as 2.0, while null or a string
    // reads as unset.
    return it->is_number() ? std::optional<T>(it->get<T>()) : std::nullopt;
  } else {
    // The remaining case serves std::int64_t and takes integers only, so a float such as 1.5 reads
    // as unset.
    return it->is_number_integer() ? std::optional<T>(it->get<T>()) : std::nullopt;
  }
}

template <typename T> json valueOrNull(const std::optional<T>& value) {
  // An unset value becomes JSON null, and member reads null back as unset for every type it
  // handles.
  return value ? json(*value) : json();
}

// A list of names: each a string, or what another value writes as.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> names;
  // Anything but an array, null included, gives an empty list.
  if (list.is_array()) {
    for (const auto& name : list) {
      // An entry of another type keeps its JSON text instead of being dropped, so 42 becomes "42"
      // and there is one name per entry.
      names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    }
  }
  return names;
}

constexpr const char* kTotal = "total";
constexpr const char* kLast60s = "last_60s";

// A member that is an object, or an empty one.
json objectMember(const json& object, const char* key) {
  // Non-objects are checked before find, so a parent of the wrong type also gives the empty
  // object.
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_object() ? *it : json::object();
}

json countJson(const WindowCount& count) {
  return {{kTotal, count.total}, {kLast60s, count.last60s}};
}

WindowCount countOf(const json& count) {
  // A missing count, or one of the wrong type, reads as 0, so {} gives {0, 0}.
  return {member<std::uint64_t>(count, kTotal).value_or(0),
          member<std::uint64_t>(count, kLast60s).value_or(0)};
}

// Counts by kind, as an object with a member per kind's name.
template <std::size_t N>
json countsJson(const std::array<WindowCount, N>& counts,
                const std::array<std::string_view, N>& names) {
  json object = json::object();
  for (std::size_t i = 0; i < N; ++i) {
    // counts[i] is written under names[i], so the counts array must be in the order of the names
    // table.
    object[std::string(names[i])] = countJson(counts[i]);
  }
  return object;
}

template <std::size_t N>
std::array<WindowCount, N> countsOf(const json& object,
                                    const std::array<std::string_view, N>& names) {
  std::array<WindowCount, N> counts{};
  for (std::size_t i = 0; i < N; ++i) {
    // A kind whose member is missing or is not an object reads as {0, 0}, and members not named in
    // the table are ignored.
    counts[i] = countOf(objectMember(object, std::string(names[i]).c_str()));
  }
  return counts;
}

} // namespace

HealthReport HealthReport::fromJson(const json& health) {
  HealthReport report;
  // A non-object gives the default report, with every count zero and every optional unset.
  if (!health.is_object()) {
    return report;
  }
  report.since = member<std::int64_t>(health, "since").value_or(0);
  report.lookups = countsOf(objectMember(health, "lookups"), kLookupSourceNames);
  const auto latency = objectMember(health, "lookup_latency_seconds");
  // replies and sum fall back to zero, but p50, p99 and max stay unset when they are missing, so a
  // missing percentile is told apart from 0.
  report.lookupLatency = {countOf(objectMember(latency, "replies")),
                          member<double>(latency, "sum").value_or(0),
                          member<double>(latency, "p50"), member<double>(latency, "p99"),
                          member<double>(latency, "max")};
  report.signIns = countsOf(objectMember(health, "sign_ins"), kSignInOutcomeNames);
  report.linkDrops = countOf(objectMember(health, "link_drops"));
  report.linkUpSeconds = member<std::int64_t>(health, "link_up_seconds");
  report.pushedMessages = countsOf(objectMember(health, "pushed_messages"), kPushedKindNames);
  report.storeWritesPending = member<std::uint64_t>(health, "store_writes_pending").value_or(0);
  report.storeWriteFailures = countOf(objectMember(health, "store_write_failures"));
  return report;
}

json HealthReport::toJson() const {
  // Mirrors fromJson key by key: unset percentiles and an unset linkUpSeconds are written as null,
  // which fromJson reads back as unset.
  return {{"since", since},
          {"lookups", countsJson(lookups, kLookupSourceNames)},
          {"lookup_latency_seconds",
           {{"replies", countJson(lookupLatency.replies)},
            {"sum", lookupLatency.sum},
            {"p50", valueOrNull(lookupLatency.p50)},
            {"p99", valueOrNull(lookupLatency.p99)},
            {"max", valueOrNull(lookupLatency.max)}}},
          {"sign_ins", countsJson(signIns, kSignInOutcomeNames)},
          {"link_drops", countJson(linkDrops)},
          {"link_up_seconds", valueOrNull(linkUpSeconds)},
          {"pushed_messages", countsJson(pushedMessages, kPushedKindNames)},
          {"store_writes_pending", storeWritesPending},
          {"store_write_failures", countJson(storeWriteFailures)}};
}

std::optional<FailureKind> Verdict::kind() const {
  // A success, or a failure without a description, has no kind; otherwise the description text
  // alone decides, through failureKindOf.
  return ok || !description ? std::nullopt : failureKindOf(*description);
}

std::optional<Verdict> Verdict::fromJson(const json& reply) {
  // A "status" that is an object, as in a Lookup's success, is not a boolean, so it gives nullopt
  // here.
  const auto ok = reply.is_object() ? member<bool>(reply, "status") : std::nullopt;
  if (!ok) {
    return std::nullopt;
  }
  if (*ok) {
    // A true status gives a plain success, and any description next to it is dropped.
    return success();
  }
  return Verdict{false, member<std::string>(reply, "status_description")};
}

json Verdict::toJson() const {
  // The description is written only when it is set, so a failure without one is {"status":false}
  // alone.
  json reply = {{"status", ok}};
  if (description) {
    reply["status_description"] = *description;
  }
  return reply;
}

bool isFailureText(std::string_view text) {
  constexpr std::string_view failure = R"({"status":false)";
  // {"status":false,"status_description":"x"} matches and {"status":true} does not; a text shorter
  // than the prefix gives a shorter substring, so it never matches.
  return text.substr(0, failure.size()) == failure;
}

json AccountRecord::toJson() const {
  json record = json::object();
  // userId and uid are left out when unset, which is how the domain's group record is written; a
  // uid of 50001 is written as "uid":{"id":50001}.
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
  // {"status":true} or any failure reply has no object under "status", so it gives nullopt;
  // otherwise the record is kept whole with whatever members it has.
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
  // value with a null default, passed through names, makes a member that is missing, null or not
  // an array into an empty list.
  status.lockedOutUsers = names(reply.value("locked_out_users", json()));
  status.lockedOutCount = member<std::uint64_t>(reply, "locked_out_count");
  status.storeWritable = member<bool>(reply, "store_writable");
  status.storeFailureSince = member<std::int64_t>(reply, "store_failure_since");
  status.storeFailure = member<std::string>(reply, "store_failure");
  const auto pending = reply.find("store_pending");
  // Unlike lockedOutUsers, storePending stays unset unless an array is present, so a daemon that
  // did not say is told apart from one with nothing pending.
  if (pending != reply.end() && pending->is_array()) {
    status.storePending = names(*pending);
  }
  status.version = member<std::string>(reply, "version");
  const auto health = reply.find("health");
  // A health member that is missing or is not an object leaves health unset.
  if (health != reply.end() && health->is_object()) {
    status.health = HealthReport::fromJson(*health);
  }
  return status;
}

json StatusReply::toJson() const {
  // Unset members are written as null, except storePending: when unset it is written as an empty
  // array, which fromJson reads back as an empty list and not as unset.
  json reply = {{"status", true},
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
  if (health) {
    // health is left out entirely when unset, which fromJson reads back as unset.
    reply["health"] = health->toJson();
  }
  return reply;
}

UsersReply UsersReply::fromJson(const json& reply) {
  UsersReply listed;
  // A non-object reply, or a "users" member that is missing or is not an array, gives no users.
  const auto users = reply.is_object() ? reply.value("users", json()) : json();
  if (!users.is_array()) {
    return listed;
  }
  for (const auto& entry : users) {
    if (!entry.is_object()) {
      continue;
    }
    User user;
    // name, gid, verifier and failures fall back to "", 0, false and 0, while uid and the times
    // stay unset.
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
  // Every key of every user is written, with unset optionals as null.
  return {{"status", true}, {"users", std::move(list)}};
}

} // namespace quorvex::agent
