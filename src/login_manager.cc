#include "login_manager.h"
#include "backend_record.h"
#include "bounded_json.h"

#include "cache_manager.h"
#include "command_runner.h"
#include "common/zeb_storage.h"
#include "context.h"
#include "input_validation.h"
#include "join_manager.h"
#include "log.h"
#include "network_manager.h"
#include "offline_sign_in_records.h"
#include "password_verifier.h"
#include "protocol.h"
#include "service_handlers.h"
#include "utils.h"
#include "wiped_on_exit.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

constexpr const char* kTokensDocument = "LOGIN_TOKENS";
constexpr const char* kAccessToken = "LOGIN_ACCESS_TOKEN";
constexpr const char* kRefreshToken = "LOGIN_REFRESH_TOKEN";
constexpr unsigned long kFirstOfflineUid = 50001;
constexpr unsigned long kLastOfflineUid = 60000;

std::string domainSetting() {
  return AgentContext::getInstance().getSetting("DOMAIN").get<std::string>();
}

// A JSON OAuth error body naming the account as locked for now.
bool temporarilyDisabled(const std::string& text) {
  const auto body = parseBoundedJson(text, kMaxPeerTextBytes);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         body["error"] == "user_temporarily_disabled";
}

// FNV-1a: the same user id gives the same number in every process and every build.
unsigned long stableHash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  return static_cast<unsigned long>(hash);
}

} // namespace

LoginManager& LoginManager::getInstance() {
  static LoginManager* instance = new LoginManager();
  return *instance;
}

LoginManager::LoginManager()
    : impl_(std::make_unique<LoginImpl>()),
      verifiers_([this](const std::string& user, const std::string& password) {
        storeVerifier(user, password);
      }) {
  loadLoginTokens();
}

void LoginManager::loadLoginTokens() {
  auto tokens = agentDatabase().readDocument(kTokensDocument);
  if (tokens.empty() || !tokens.is_object()) {
    tokens = {{kAccessToken, ""}, {kRefreshToken, ""}};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_ = std::move(tokens);
}

void LoginManager::login(const std::string& user, const std::string& password) {
  if (!isValidUserName(user)) {
    throw std::runtime_error("invalid user name");
  }
  LOG(trace) << "zeb-agent is logging-in for username: " << user;
  if (!NetworkManager::getInstance().getServerConnected()) {
    cacheLogin(user, password);
    return;
  }
  std::string identityToken;
  try {
    identityToken = impl_->keycloak_login(user, password);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (text == failure_text::ResolveError) {
      LOG(info) << "network is offline. Trying logging-in using cache";
      cacheLogin(user, password);
      return;
    }
    if (temporarilyDisabled(text)) {
      throw std::runtime_error(std::string(failure_text::ExceedMaxLoginCount));
    }
    throw;
  }
  const auto [access, refresh] =
      impl_->backend_login(JoinManager::getInstance().getJoinToken(), identityToken);
  if (!access.empty()) {
    setAccessToken(access);
  }
  if (!refresh.empty()) {
    setRefreshToken(refresh);
  }
  LOG(debug) << "Keycloak token : <redacted>";
  LOG(debug) << "Backend token : <redacted>";
  LOG(debug) << "Backend refresh_token : <redacted>";
  onSuccess(user, password);
  LOG(trace) << "zeb-agent logged-in successfully";
}

void LoginManager::onSuccess(const std::string& user, const std::string& password) {
  setUser(user);
  AgentContext::getInstance().setUser(user);
  LOG(info) << "saving pw cache (<redacted>) for " << user;
  verifiers_.submit(user, password);
  forgetPendingSignIn();
}

void LoginManager::storeVerifier(const std::string& user, const std::string& password) const {
  auto& cache = CacheManager::getInstance();
  cache.setCachePw(user, hashPW(password));
  cache.saveCache();
  OfflineSignInRecords::getInstance().recordNewVerifier(user, OfflineSignInRecords::now());
  LOG(debug) << "offline verifier stored for " << user;
}

void LoginManager::cacheLogin(const std::string& user, const std::string& password) {
  LOG(trace) << "cacheLogin"
             << " called";
  LOG(trace) << "zeb-agent is logging-in using cache for username: " << user;
  // The verifier of an online sign-in just answered may still be in the making.
  verifiers_.waitFor(user);
  {
    // One offline check at a time: concurrent guesses must not all pass the failure count
    // before any of them is recorded.
    std::lock_guard<std::mutex> checking(offlineMutex_);
    const auto verdict = checkOffline(user, password);
    if (verdict != OfflineVerdict::Accepted) {
      if (verdict == OfflineVerdict::NoVerifier || verdict == OfflineVerdict::WrongPassword) {
        LOG(error) << "cache is not verified or not stored!";
        LOG(error) << "input pw hash : <redacted>";
        LOG(error) << "cache pw hash : <redacted>";
      }
      LOG(warning) << "offline sign-in of " << user << " refused: " << describe(verdict);
      throw std::runtime_error(std::string(failure_text::NetworkDisconnected));
    }
  }
  onCacheLoginSuccess(user, password);
  LOG(trace) << "zeb-agent logged-in using cache successfully";
}

OfflineVerdict LoginManager::checkOffline(const std::string& user, const std::string& password) {
  auto& records = OfflineSignInRecords::getInstance();
  const auto verifier = CacheManager::getInstance().getCachePw(user);
  const auto now = OfflineSignInRecords::now();
  const auto verdict =
      OfflineSignInPolicy::fromSettings().decide(records.get(user), !verifier.empty(), now, [&] {
        return PasswordVerifier::verify(password, verifier);
      });
  // Only users with a verifier are counted: names nobody signed in with leave nothing behind.
  if (verdict == OfflineVerdict::WrongPassword) {
    records.recordFailure(user, now);
  } else if (verdict == OfflineVerdict::Accepted) {
    records.recordSuccess(user);
  }
  return verdict;
}

void LoginManager::onCacheLoginSuccess(const std::string& user, const std::string& password) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheLoginId_ = user;
    cacheLoginPw_ = password;
    cacheLogged_ = true;
    user_ = user;
  }
  AgentContext::getInstance().setUser("");
}

std::string LoginManager::hashPW(const std::string& password) const {
  LOG(trace) << "hashPW"
             << " called";
  return PasswordVerifier::make(password);
}

void LoginManager::onNetworkConnected() {
  nlohmann::json request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cacheLogged_) {
      return;
    }
    request = {{"type", "Login"}, {"username", cacheLoginId_}, {"password", cacheLoginPw_}};
  }
  handleMessage(request);
}

// Nothing of an offline sign-in stays to be repeated: not the flag, not the password.
void LoginManager::forgetPendingSignIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheLogged_ = false;
  cacheLoginId_.clear();
  wipe(cacheLoginPw_);
}

void LoginManager::logout() {
  LOG(trace) << "logout"
             << " called";
  forgetPendingSignIn();
  AgentContext::getInstance().setUser("");
  setUser("");
  impl_->logout(getAccessToken());
  setAccessToken("");
  setRefreshToken("");
}

void LoginManager::openSession() {
  LOG(trace) << "openSession"
             << " called";
  if (getUser().empty()) {
    throw std::runtime_error("nobody is signed in");
  }
  addToGroup();
  changeHomeDirUid();
  LOG(trace) << "openSession"
             << " returned";
}

void LoginManager::addToGroup() {
  LOG(trace) << "addToGroup"
             << " called";
  CommandRunner::run({"usermod", "-aG", domainSetting(), getUser()});
}

void LoginManager::changeHomeDirUid() {
  LOG(trace) << "changeHomeDirUid"
             << " called";
  const auto user = getUser();
  const auto home = "/home/" + user;
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0) {
    return;
  }
  const auto uid = uidOf(LoginImpl::userIdOf(user, domainSetting()));
  if (::stat(home.c_str(), &st) != 0) {
    LOG(error) << "fstatat failed for " << home;
    return;
  }
  const auto owner = std::stoll(uid);
  // Whatever the cache holds, a home directory is never handed to a local or system account.
  if (owner < kFirstDomainUid || owner > kLastDomainUid) {
    LOG(error) << "not changing the owner of " << home << " to uid " << uid
               << ": out of the domain's range";
    return;
  }
  if (st.st_uid != static_cast<uid_t>(owner)) {
    LOG(info) << "changing uid of files at " << home << " to " << uid;
    // Numeric ids: chown makes no name look-up, which could come back to this daemon.
    CommandRunner::run({"chown", "-R", "+" + uid + ":+" + std::to_string(kDomainGid), home});
  }
}

std::optional<nlohmann::json> LoginManager::lookupAtOnce(const nlohmann::json& msg) {
  // Checked before anything: the name or uid must not be able to change a request target.
  const auto domain = domainSetting();
  if (LoginImpl::namesDomainGroup(msg, domain)) {
    return LoginImpl::domainGroup(domain);
  }
  auto& cache = CacheManager::getInstance();
  // The member namesDomainGroup checked decides: "name" before "uid".
  if (msg.contains("name")) {
    const auto userId = LoginImpl::userIdOf(msg["name"].get<std::string>(), domain);
    const auto uid = cache.getCacheUid(userId);
    return uid.empty() ? std::nullopt : std::optional(userRecord(userId, uid, domain));
  }
  const auto uid = msg["uid"].get<std::string>();
  const auto userId = cache.getCacheName(uid);
  // The user id must lead back to the uid: a key that merely looks like a uid (a numeric user
  // name's verifier, say) is not a user.
  if (userId.empty() || cache.getCacheUid(userId) != uid) {
    return std::nullopt;
  }
  return userRecord(userId, uid, domain);
}

nlohmann::json LoginManager::lookup(const nlohmann::json& msg) {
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
    LOG(debug) << "online look-up failed, using the cache: " << e.what();
  }
  return cachedLookup(msg);
}

nlohmann::json LoginManager::onlineLookup(const nlohmann::json& msg) {
  const auto domain = domainSetting();
  const LookupKey asked =
      msg.contains("name") ? LookupKey{LookupKey::Kind::UserId,
                                       LoginImpl::userIdOf(msg["name"].get<std::string>(), domain)}
                           : LookupKey{LookupKey::Kind::Uid, msg["uid"].get<std::string>()};
  auto record = impl_->lookup(msg, JoinManager::getInstance().getJoinToken());
  if (const auto refusal = backendRecordRefusal(record, asked, localUids())) {
    LOG(error) << "the backend's record for " << asked.value << " is not used: " << *refusal;
    throw UserNotFound("Not Found");
  }
  const auto userId = record.at("userId").get<std::string>();
  const auto uid = std::to_string(record.at("uid").at("id").get<std::int64_t>());
  auto& cache = CacheManager::getInstance();
  const bool newUid = cache.setCacheUid(userId, uid);
  const bool newName = cache.setCacheName(uid, userId);
  // Only a new entry needs writing.
  if (newUid || newName) {
    cache.saveCache();
  }
  return record;
}

nlohmann::json LoginManager::cachedLookup(const nlohmann::json& msg) {
  const auto domain = domainSetting();
  if (!msg.contains("name")) {
    throw std::runtime_error("uid not available in cache");
  }
  const auto userId = LoginImpl::userIdOf(msg["name"].get<std::string>(), domain);
  return userRecord(userId, uidOf(userId), domain);
}

nlohmann::json LoginManager::userRecord(const std::string& userId, const std::string& uid,
                                        const std::string& domain) {
  return {{"userId", userId},
          {"uid", {{"id", std::stoll(uid)}}},
          {"domain", domain},
          {"gid", kDomainGid}};
}

std::string LoginManager::uidOf(const std::string& userId) {
  const auto known = CacheManager::getInstance().getCacheUid(userId);
  return known.empty() ? makeUpUid(userId) : known;
}

std::string LoginManager::makeUpUid(const std::string& userId) {
  // Derived from the user id, so the same user gets the same uid while the cache and the local
  // accounts stay as they are; moved on past uids that cached users or local accounts hold.
  // Not recorded: asking for made-up names must not fill the range or the store.
  const auto preferred =
      kFirstOfflineUid + stableHash(userId) % (kLastOfflineUid - kFirstOfflineUid + 1);
  const auto uid = CacheManager::getInstance().freeUid(kFirstOfflineUid, kLastOfflineUid, preferred,
                                                       localUids());
  if (uid.empty()) {
    throw std::runtime_error("no uid left for " + userId);
  }
  return uid;
}

// Read from the file itself: a name-service look-up could come back to this daemon.
std::set<unsigned long> LoginManager::localUids() {
  return passwdUids(readTextFile("/etc/passwd").value_or(""));
}

std::set<unsigned long> LoginManager::passwdUids(const std::string& passwd) {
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

void LoginManager::clearLoginTokens() {
  LOG(trace) << "clearLoginTokens"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  agentDatabase().removeDocument(kTokensDocument);
}

std::string LoginManager::getUser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}

void LoginManager::setUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_ = user;
}

void LoginManager::setAccessToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[kAccessToken] = token;
}

std::string LoginManager::getAccessToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tokens_.find(kAccessToken);
  return it != tokens_.end() && it->is_string() ? it->get<std::string>() : "";
}

void LoginManager::setRefreshToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[kRefreshToken] = token;
}

bool LoginManager::getCacheLogged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cacheLogged_;
}

void LoginManager::setCacheLogged(bool logged) {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheLogged_ = logged;
}

std::string LoginManager::getCacheLoginId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cacheLoginId_;
}

void LoginManager::setCacheLoginId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheLoginId_ = id;
}

std::string LoginManager::getCacheLoginPw() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cacheLoginPw_;
}

void LoginManager::setCacheLoginPw(const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheLoginPw_ = password;
}

} // namespace quorvex::agent
