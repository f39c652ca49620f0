#include "user_lookup.h"

#include "backend_record.h"
#include "cache_manager.h"
#include "detail/login_impl.h"
#include "exchange_failures.h"
#include "input_validation.h"
#include "log.h"
#include "protocol.h"
#include "service_handlers.h"
#include "settings.h"
#include "text_file.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

constexpr unsigned long kFirstOfflineUid = 50001;
constexpr unsigned long kLastOfflineUid = 60000;

// FNV-1a: the same user id gives the same number in every process and every build.
unsigned long stableHash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  return static_cast<unsigned long>(hash);
}

nlohmann::json userRecord(const std::string& userId, const std::string& uid,
                          const std::string& domain) {
  return {{"userId", userId},
          {"uid", {{"id", std::stoll(uid)}}},
          {"domain", domain},
          {"gid", kDomainGid}};
}

} // namespace

UserLookup::UserLookup(const Settings& settings, LoginImpl& exchanges, CacheManager& cache,
                       ComputerId computerId, LocalUids localUids)
    : settings_(settings), exchanges_(exchanges), cache_(cache), computerId_(std::move(computerId)),
      localUids_(std::move(localUids)) {}

std::string UserLookup::domain() const {
  return settings_.getSetting("DOMAIN").get<std::string>();
}

std::optional<nlohmann::json> UserLookup::lookupAtOnce(const nlohmann::json& msg) {
  // Checked before anything: the name or uid must not be able to change a request target.
  const auto domain = this->domain();
  if (LoginImpl::namesDomainGroup(msg, domain)) {
    return LoginImpl::domainGroup(domain);
  }
  // The member namesDomainGroup checked decides: "name" before "uid".
  if (msg.contains("name")) {
    const auto userId = LoginImpl::userIdOf(msg["name"].get<std::string>(), domain);
    const auto uid = cache_.getCacheUid(userId);
    return uid.empty() ? std::nullopt : std::optional(userRecord(userId, uid, domain));
  }
  const auto uid = msg["uid"].get<std::string>();
  const auto userId = cache_.getCacheName(uid);
  // The user id must lead back to the uid: a key that merely looks like a uid (a numeric user
  // name's verifier, say) is not a user.
  if (userId.empty() || cache_.getCacheUid(userId) != uid) {
    return std::nullopt;
  }
  return userRecord(userId, uid, domain);
}

nlohmann::json UserLookup::lookup(const nlohmann::json& msg) {
  LOG(trace) << "lookup"
             << " called";
  // Another request may have taught the cache this user since this one was passed on.
  if (auto known = lookupAtOnce(msg)) {
    return std::move(*known);
  }
  try {
    return onlineLookup(msg);
  } catch (const UserNotFound&) {
    // The backend was reached and knows no such user: nothing is made up for it.
    throw;
  } catch (const std::exception& e) {
    LOG(debug) << "online look-up failed, using the cache: " << failureText(e);
  }
  return cachedLookup(msg);
}

nlohmann::json UserLookup::onlineLookup(const nlohmann::json& msg) {
  const auto domain = this->domain();
  const LookupKey asked =
      msg.contains("name") ? LookupKey{LookupKey::Kind::UserId,
                                       LoginImpl::userIdOf(msg["name"].get<std::string>(), domain)}
                           : LookupKey{LookupKey::Kind::Uid, msg["uid"].get<std::string>()};
  auto record = exchanges_.lookup(msg, computerId_());
  if (const auto refusal = backendRecordRefusal(record, asked, localUids_())) {
    LOG(error) << "the backend's record for " << asked.value << " is not used: " << *refusal;
    throw UserNotFound("Not Found");
  }
  const auto userId = record.at("userId").get<std::string>();
  const auto uid = std::to_string(record.at("uid").at("id").get<std::int64_t>());
  const bool newUid = cache_.setCacheUid(userId, uid);
  const bool newName = cache_.setCacheName(uid, userId);
  // Only a new entry needs writing.
  if (newUid || newName) {
    cache_.saveCache();
  }
  return record;
}

nlohmann::json UserLookup::cachedLookup(const nlohmann::json& msg) const {
  const auto domain = this->domain();
  if (!msg.contains("name")) {
    throw std::runtime_error("uid not available in cache");
  }
  const auto userId = LoginImpl::userIdOf(msg["name"].get<std::string>(), domain);
  return userRecord(userId, uidOf(userId), domain);
}

std::string UserLookup::uidOf(const std::string& userId) const {
  const auto known = cache_.getCacheUid(userId);
  return known.empty() ? makeUpUid(userId) : known;
}

std::string UserLookup::makeUpUid(const std::string& userId) const {
  // Derived from the user id, so the same user gets the same uid while the cache and the local
  // accounts stay as they are; moved on past uids that cached users or local accounts hold.
  // Not recorded: asking for made-up names must not fill the range or the store.
  const auto preferred =
      kFirstOfflineUid + stableHash(userId) % (kLastOfflineUid - kFirstOfflineUid + 1);
  const auto uid = cache_.freeUid(kFirstOfflineUid, kLastOfflineUid, preferred, localUids_());
  if (uid.empty()) {
    throw std::runtime_error("no uid left for " + userId);
  }
  return uid;
}

std::set<unsigned long> UserLookup::localUids() {
  return passwdUids(readTextFile("/etc/passwd").value_or(""));
}

std::set<unsigned long> UserLookup::passwdUids(const std::string& passwd) {
  std::set<unsigned long> uids;
  std::istringstream lines(passwd);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, password, uid;
    if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
        std::getline(fields, uid, ':') && isValidUid(uid)) {
      uids.insert(std::stoul(uid));
    }
  }
  return uids;
}

} // namespace quorvex::agent
