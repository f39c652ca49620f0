/*
 * Answers name-service look-ups. lookup() first tries lookupAtOnce() (the domain's group, then the
 * cache unless cacheSeconds is 0), then asks the backend through ask(), applies the answer to the
 * UserStore under a ticket taken before the exchange, and on failure falls back to
 * offlineRecord(). Background refreshes queued on lane_ go through the same ask/apply path.
 * found() reports the source of each answer.
 */
#include "sign_in/user_lookup.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/settings.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "local_client/replies.h"
#include "local_client/setting_keys.h"
#include "local_client/text_file.h"
#include "sign_in/login_impl.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

// FNV-1a: the same user id gives the same number in every process and every build.
unsigned long stableHash(const std::string& text) {
  // Each byte is cast to unsigned char, so bytes above 127 hash alike whether char is signed or
  // not.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return static_cast<unsigned long>(hash);
}

nlohmann::json userRecord(const std::string& userId, const std::string& uid,
                          const std::string& domain) {
  // The uid text comes from the store or from makeUpUid, and std::stoll throws on text that is not
  // a number. The gid is always kDomainGid.
  return AccountRecord{userId, std::stoll(uid), domain, kDomainGid}.toJson();
}

std::string uidText(const nlohmann::json& record) {
  // at() throws when the record lacks "uid" or "uid"."id".
  return std::to_string(record.at("uid").at("id").get<std::int64_t>());
}

} // namespace

UserLookup::UserLookup(Dependencies dependencies)
    : settings_(dependencies.settings), exchanges_(dependencies.exchanges),
      users_(dependencies.users), computerId_(std::move(dependencies.computerId)),
      localUids_(std::move(dependencies.localUids)), linkUp_(std::move(dependencies.linkUp)),
      forget_(std::move(dependencies.forget)), changed_(std::move(dependencies.changed)),
      now_(std::move(dependencies.now)), answered_(std::move(dependencies.answered)),
      lane_(kLaneThreads, kRefreshesAtOnce) {}

UserLookup::~UserLookup() = default;

std::string UserLookup::domain() const {
  return settings_.requiredText(setting::Domain);
}

std::int64_t UserLookup::cacheSeconds() const {
  const auto value = settings_.getSetting(setting::UserCacheSeconds);
  // A non-number, a negative value, NaN (which fails the >= 0 test) or an infinity gives
  // kDefaultCacheSeconds. Otherwise the value is rounded, so 90.6 gives 91.
  if (!value.is_number() || !(value.get<double>() >= 0) || !std::isfinite(value.get<double>())) {
    return kDefaultCacheSeconds;
  }
  return std::llround(value.get<double>());
}

LookupKey UserLookup::keyOf(const LookupRequest& request, const std::string& domain) const {
  if (request.key == LookupRequest::Key::Name) {
    // A name is turned into a user id with the domain, while a uid keeps the request's text.
    return {LookupKey::Kind::UserId, LoginImpl::userIdOf(request.value, domain)};
  }
  return {LookupKey::Kind::Uid, request.value};
}

std::optional<nlohmann::json> UserLookup::cachedRecord(const LookupRequest& request,
                                                       const std::string& domain) const {
  const auto key = keyOf(request, domain);
  if (key.kind == LookupKey::Kind::UserId) {
    const auto uid = users_.uidOf(key.value);
    return uid.empty() ? std::nullopt : std::optional(userRecord(key.value, uid, domain));
  }
  const auto userId = users_.userIdWithUid(key.value);
  if (userId.empty()) {
    return std::nullopt;
  }
  return userRecord(userId, key.value, domain);
}

std::optional<nlohmann::json> UserLookup::lookupAtOnce(const LookupRequest& request) {
  const auto domain = this->domain();
  // The domain's group is checked before the cache setting, so it is answered at once even when
  // cacheSeconds is 0.
  if (LoginImpl::namesDomainGroup(request, domain)) {
    return found(LoginImpl::domainGroup(domain), LookupSource::Memory);
  }
  const auto cacheSeconds = this->cacheSeconds();
  if (cacheSeconds == 0) {
    return std::nullopt;
  }
  auto record = cachedRecord(request, domain);
  if (!record) {
    return std::nullopt;
  }
  // A stale record is still returned now, and only its refresh is queued.
  refreshIfDue((*record)["userId"].get<std::string>(), cacheSeconds);
  return found(std::move(*record), LookupSource::Memory);
}

void UserLookup::refreshIfDue(const std::string& userId, std::int64_t cacheSeconds) {
  const auto confirmed = users_.confirmedAt(userId);
  // With cacheSeconds 5400 and a confirmation at 1000, the record is not due at 6400 (5400 <=
  // 5400) but is due at 6401. A user with no confirmation is always due.
  if (confirmed && now_() - *confirmed <= cacheSeconds) {
    return;
  }
  if (linkUp_()) {
    lane_.queue(userId, [this, userId] { refresh(userId); });
  }
}

nlohmann::json UserLookup::lookup(const LookupRequest& request) {
  LOG(trace) << "lookup"
             << " called";
  // Another request may have taught the cache this user since this one was passed on.
  if (auto known = lookupAtOnce(request)) {
    return std::move(*known);
  }
  // The ticket is taken before the exchange, so a leave or revocation that happens during it can
  // stop apply from keeping the answer.
  const auto ticket = users_.ticket();
  const auto asked = keyOf(request, domain());
  const auto answer = ask(asked, request);
  // The answer is applied before the switch, so a "not found" forgets the cached user even though
  // this call then throws.
  apply(ticket, asked, answer);
  switch (answer.kind) {
  case Answer::Kind::Record:
    return found(answer.record, LookupSource::Backend);
  case Answer::Kind::NotFound:
  case Answer::Kind::Refused:
    // The backend was reached and has no usable record: nothing is made up for the user.
    throw UserNotFound(answer.notFound);
  case Answer::Kind::Failed:
    break;
  }
  // Only a failed exchange reaches the offline answer, cached or made up.
  return offlineRecord(request);
}

void UserLookup::refresh(const std::string& userId) {
  if (!linkUp_()) {
    return;
  }
  const auto ticket = users_.ticket();
  const LookupKey asked{LookupKey::Kind::UserId, userId};
  // The reply is only applied to the cache, and nothing is handed out to a caller.
  apply(ticket, asked, ask(asked, LookupRequest::byName(userId)));
}

UserLookup::Answer UserLookup::ask(const LookupKey& key, const LookupRequest& request) {
  nlohmann::json record;
  try {
    record = exchanges_.lookup(request, computerId_());
  } catch (const UserNotFound& e) {
    // This catch precedes the general one, so a "not found" is told apart from a failure, and its
    // text is kept for lookup's UserNotFound.
    return {Answer::Kind::NotFound, {}, e.what()};
  } catch (const std::exception& e) {
    LOG(debug) << "the backend's look-up of " << key.value << " failed: " << failureText(e);
    return {Answer::Kind::Failed, {}};
  }
  if (const auto refusal = backendRecordRefusal(record, key, localUids_())) {
    LOG(error) << "the backend's record for " << key.value << " is not used: " << *refusal;
    return {Answer::Kind::Refused, {}};
  }
  return {Answer::Kind::Record, std::move(record)};
}

void UserLookup::apply(const UserStore::Ticket& ticket, const LookupKey& asked,
                       const Answer& answer) {
  if (answer.kind == Answer::Kind::Record) {
    learn(ticket, answer.record);
    return;
  }
  // Refused and Failed answers leave the cache as it is.
  if (answer.kind != Answer::Kind::NotFound) {
    return;
  }
  if (asked.kind == LookupKey::Kind::UserId) {
    // forget_ is called only for a user the cache holds.
    if (!users_.uidOf(asked.value).empty()) {
      forget_(asked.value);
    }
    return;
  }
  // No user has the uid any more; whether the cached user holding it is gone or was given
  // another uid, the question by name settles.
  const auto userId = users_.userIdWithUid(asked.value);
  if (!userId.empty() && linkUp_()) {
    lane_.queue(userId, [this, userId] { refresh(userId); });
  }
}

void UserLookup::learn(const UserStore::Ticket& ticket, const nlohmann::json& record) {
  const auto userId = record.at("userId").get<std::string>();
  const auto uid = uidText(record);
  // The current time is stored as the backend's confirmation of this record.
  const auto learned = users_.learn(ticket, userId, uid, now_());
  if (!learned.made) {
    LOG(debug) << "the record of " << userId << " came after a leave or a revocation: not kept";
    return;
  }
  // An empty previousUid means the user is new, and an equal one means the record was only
  // confirmed. Only a different uid counts as a replacement.
  const bool replaced = !learned.previousUid.empty() && learned.previousUid != uid;
  if (replaced) {
    LOG(warning) << "the backend changed the uid of " << userId << " from " << learned.previousUid
                 << " to " << uid << ": record replaced";
  }
  // Kept in memory either way: the look-up is answered, and the store catches up once it can
  // be written.
  if (learned.notStored) {
    if (learned.changed) {
      LOG(info) << "record of " << userId << " not stored: " << *learned.notStored;
    } else {
      LOG(info) << "confirmation of " << userId << "'s record not stored: " << *learned.notStored;
    }
  }
  if (replaced) {
    changed_(userId);
  }
}

nlohmann::json UserLookup::lookupWithoutBackend(const LookupRequest& request) const {
  const auto domain = this->domain();
  if (LoginImpl::namesDomainGroup(request, domain)) {
    return found(LoginImpl::domainGroup(domain), LookupSource::Memory);
  }
  return offlineRecord(request);
}

nlohmann::json UserLookup::offlineRecord(const LookupRequest& request) const {
  const auto domain = this->domain();
  if (auto known = cachedRecord(request, domain)) {
    return found(std::move(*known), LookupSource::Memory);
  }
  // A uid cannot be made up backwards into a user id, so only name look-ups get an invented
  // record.
  if (request.key != LookupRequest::Key::Name) {
    throw std::runtime_error("uid not available in cache");
  }
  const auto userId = keyOf(request, domain).value;
  // The uid comes from uidOf: the cached one if the user is known, otherwise a made-up one.
  return found(userRecord(userId, uidOf(userId), domain), LookupSource::Offline);
}

nlohmann::json UserLookup::found(nlohmann::json record, LookupSource source) const {
  // answered_ defaults to empty, so the count is optional.
  if (answered_) {
    answered_(source);
  }
  return record;
}

std::string UserLookup::uidOf(const std::string& userId) const {
  const auto known = users_.uidOf(userId);
  return known.empty() ? makeUpUid(userId) : known;
}

std::string UserLookup::makeUpUid(const std::string& userId) const {
  // Derived from the user id, so the same user gets the same uid while the cache and the local
  // accounts stay as they are; moved on past uids that cached users or local accounts hold.
  // Not recorded: asking for made-up names must not fill the range or the store.
  const auto preferred =
      kFirstOfflineUid + stableHash(userId) % (kLastDomainUid - kFirstOfflineUid + 1);
  const auto uid = users_.freeUid(kFirstOfflineUid, kLastDomainUid, preferred, localUids_());
  // An empty result means every uid in the range is held by a cached user or a local account.
  if (uid.empty()) {
    throw std::runtime_error("no uid left for " + userId);
  }
  return uid;
}

std::set<unsigned long> UserLookup::localUids() {
  // An unreadable /etc/passwd is read as empty text, which gives no local uids.
  return passwdUids(readTextFile("/etc/passwd").value_or(""));
}

std::set<unsigned long> UserLookup::passwdUids(const std::string& passwd) {
  std::set<unsigned long> uids;
  std::istringstream lines(passwd);
  // The third colon-separated field is the uid: "root:x:0:0::/root:/bin/sh" yields 0. Lines with
  // fewer fields or a uid that fails isValidUid are skipped.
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
