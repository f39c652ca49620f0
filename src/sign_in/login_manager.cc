#include "sign_in/login_manager.h"

#include "core/bounded_json.h"
#include "core/command_runner.h"
#include "core/document_store.h"
#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/store_health.h"
#include "core/wired.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "local_client/requests.h"
#include "local_client/setting_keys.h"
#include "local_client/wiped_on_exit.h"
#include "sign_in/backend_record.h"
#include "sign_in/cache_manager.h"
#include "sign_in/offline_sign_in_records.h"
#include "sign_in/password_verifier.h"
#include "sign_in/record_confirmations.h"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace quorvex::agent {

namespace {

constexpr const char* kTokensDocument = "LOGIN_TOKENS";
constexpr const char* kAccessToken = "LOGIN_ACCESS_TOKEN";
constexpr const char* kRefreshToken = "LOGIN_REFRESH_TOKEN";

// The identity server's refusal names the account as locked for now (a JSON OAuth error body).
bool temporarilyDisabled(const HttpStatusFailure& refusal) {
  const auto body = parseBoundedJson(refusal.body(), kMaxPeerTextBytes);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         body["error"] == "user_temporarily_disabled";
}

// sssd's copy of a forgotten user is expired at once; a hanging sss_cache must not hold the
// request (or the refresh) that forgets.
constexpr std::chrono::seconds kSssCacheBound{10};

} // namespace

std::string_view describe(ForgetReason reason) {
  switch (reason) {
  case ForgetReason::Revoked:
    return "revoked by the backend";
  case ForgetReason::Administrator:
    return "forgotten by an administrator";
  case ForgetReason::NotFoundAtBackend:
    return "not found at the backend";
  }
  return "forgotten";
}

LoginManager& LoginManager::getInstance() {
  return Wired<LoginManager>::get();
}

void LoginManager::install(LoginManager& manager) {
  Wired<LoginManager>::set(manager);
}

LoginManager::LoginManager(Dependencies dependencies)
    : settings_(dependencies.settings), store_(dependencies.store), cache_(dependencies.cache),
      records_(dependencies.records), users_(dependencies.users),
      linkUp_(std::move(dependencies.linkUp)), computerId_(dependencies.computerId),
      publishUser_(std::move(dependencies.publishUser)),
      dispatch_(std::move(dependencies.dispatch)),
      makeVerifier_(dependencies.makeVerifier ? std::move(dependencies.makeVerifier)
                                              : &PasswordVerifier::make),
      now_(dependencies.now ? std::move(dependencies.now) : &OfflineSignInRecords::now),
      impl_(std::make_unique<LoginImpl>(dependencies.settings, dependencies.exchange)),
      lookups_(
          {dependencies.settings, *impl_, dependencies.cache, dependencies.users,
           dependencies.confirmations, std::move(dependencies.computerId),
           std::move(dependencies.localUids), linkUp_,
           [this](const std::string& userId) { forget(userId, ForgetReason::NotFoundAtBackend); },
           [this](const std::string& userId) { expireInSssd(userId); }, now_}),
      verifiers_(
          [this](const std::string& user, const std::string& password,
                 const CacheBarrier::Ticket& ticket) { storeVerifier(user, password, ticket); }) {
  loadLoginTokens();
}

LoginManager::~LoginManager() = default;

std::string LoginManager::domainSetting() const {
  return settings_.requiredText(setting::Domain);
}

void LoginManager::loadLoginTokens() {
  auto tokens = store_.readDocument(kTokensDocument);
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
  // Whatever this sign-in leaves behind is dropped if a leave or a revocation comes first.
  const auto ticket = users_.ticket();
  if (!linkUp_()) {
    cacheLogin(user, password, ticket);
    return;
  }
  std::string identityToken;
  try {
    identityToken = impl_->keycloak_login(user, password);
  } catch (const ResolveFailure&) {
    // Only a name that does not resolve means the network is away; any answer, or a refused
    // connection, is the identity server's word.
    LOG(info) << "network is offline. Trying logging-in using cache";
    cacheLogin(user, password, ticket);
    return;
  } catch (const HttpStatusFailure& refusal) {
    if (temporarilyDisabled(refusal)) {
      throw std::runtime_error(std::string(failure_text::ExceedMaxLoginCount));
    }
    throw;
  }
  const auto [access, refresh] = impl_->backend_login(computerId_(), identityToken);
  if (!access.empty()) {
    setAccessToken(access);
  }
  if (!refresh.empty()) {
    setRefreshToken(refresh);
  }
  LOG(debug) << "Keycloak token : <redacted>";
  LOG(debug) << "Backend token : <redacted>";
  LOG(debug) << "Backend refresh_token : <redacted>";
  onSuccess(user, password, ticket);
  LOG(trace) << "zeb-agent logged-in successfully";
}

void LoginManager::onSuccess(const std::string& user, const std::string& password,
                             const CacheBarrier::Ticket& ticket) {
  setUser(user);
  publishUser_(user);
  LOG(info) << "saving pw cache (<redacted>) for " << user;
  verifiers_.submit(user, password, ticket);
  forgetPendingSignIn();
}

void LoginManager::storeVerifier(const std::string& user, const std::string& password,
                                 const CacheBarrier::Ticket& ticket) const {
  // Made before the barrier is consulted: it takes tens of milliseconds.
  const auto verifier = hashPW(password);
  std::optional<std::string> failure;
  const bool kept = users_.write(ticket, users_.userIdOf(user), [&] {
    // Both in memory whatever the store does: offline sign-in works until a restart, and the
    // next write of each document that succeeds stores them.
    cache_.setCachePw(user, verifier);
    failure = failureOf([this] { cache_.saveCache(); });
    const auto recorded = failureOf([&] { records_.recordNewVerifier(user, now_()); });
    failure = failure ? failure : recorded;
  });
  if (!kept) {
    LOG(info) << "offline verifier for " << user
              << " not stored: the user was forgotten or the machine left the domain since the "
                 "sign-in";
  } else if (failure) {
    LOG(info) << "offline verifier for " << user << " not stored: " << *failure;
  } else {
    LOG(debug) << "offline verifier stored for " << user;
  }
}

void LoginManager::cacheLogin(const std::string& user, const std::string& password) {
  cacheLogin(user, password, users_.ticket());
}

void LoginManager::cacheLogin(const std::string& user, const std::string& password,
                              const CacheBarrier::Ticket& ticket) {
  LOG(trace) << "cacheLogin"
             << " called";
  LOG(trace) << "zeb-agent is logging-in using cache for username: " << user;
  // The verifier of an online sign-in just answered may still be in the making.
  verifiers_.waitFor(user);
  {
    // One offline check at a time: concurrent guesses must not all pass the failure count
    // before any of them is recorded.
    std::lock_guard<std::mutex> checking(offlineMutex_);
    const auto verdict = checkOffline(user, password, ticket);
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

OfflineVerdict LoginManager::checkOffline(const std::string& user, const std::string& password,
                                          const CacheBarrier::Ticket& ticket) {
  const auto verifier = cache_.getCachePw(user);
  const auto now = now_();
  const auto verdict = OfflineSignInPolicy::fromSettings(settings_).decide(
      records_.get(user), !verifier.empty(), now,
      [&] { return PasswordVerifier::verify(password, verifier); });
  // Only users with a verifier are counted: names nobody signed in with leave nothing behind.
  // The count is kept in memory whatever the store does; the reply does not depend on it.
  if (verdict == OfflineVerdict::WrongPassword) {
    users_.write(ticket, users_.userIdOf(user), [&] {
      if (const auto failure = failureOf([&] { records_.recordFailure(user, now); })) {
        LOG(info) << "failed offline sign-in of " << user << " not stored: " << *failure;
      }
    });
  } else if (verdict == OfflineVerdict::Accepted) {
    users_.write(ticket, users_.userIdOf(user), [&] {
      if (const auto failure = failureOf([&] { records_.recordSuccess(user); })) {
        LOG(info) << "offline sign-in of " << user << " not stored: " << *failure;
      }
    });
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
  publishUser_("");
}

std::string LoginManager::hashPW(const std::string& password) const {
  LOG(trace) << "hashPW"
             << " called";
  return makeVerifier_(password);
}

void LoginManager::onNetworkConnected() {
  nlohmann::json request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cacheLogged_) {
      return;
    }
    request = request::login(cacheLoginId_, cacheLoginPw_);
  }
  dispatch_(request);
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
  publishUser_("");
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
  const auto uid = lookups_.uidOf(LoginImpl::userIdOf(user, domainSetting()));
  if (::stat(home.c_str(), &st) != 0) {
    LOG(error) << "fstatat failed for " << home;
    return;
  }
  const auto owner = std::stoll(uid);
  // Whatever the cache holds, a home directory is never handed to a local or system account.
  if (owner < static_cast<long long>(kFirstDomainUid) ||
      owner > static_cast<long long>(kLastDomainUid)) {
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
  return lookups_.lookupAtOnce(msg);
}

nlohmann::json LoginManager::lookup(const nlohmann::json& msg) {
  return lookups_.lookup(msg);
}

void LoginManager::forget(const std::string& userId, ForgetReason reason) {
  const bool known = users_.forget(userId);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cacheLogged_ && users_.userIdOf(cacheLoginId_) == userId) {
      cacheLogged_ = false;
      cacheLoginId_.clear();
      wipe(cacheLoginPw_);
    }
  }
  if (!known) {
    LOG(info) << userId << " is not cached: nothing to forget";
    return;
  }
  expireInSssd(userId);
  LOG(warning) << userId << " forgotten: " << describe(reason);
}

// sssd asks the NSS module when its copy has expired, and the module answers from its own memory
// for kModuleEntryLifetime: the copy is expired once that has passed since this daemon last
// answered about the user, so that sssd cannot take the old answer back from the module.
// sssd finds a name in its cache as its own name parser reads it: on a machine where the
// domain's user names hold "@" themselves, "sss_cache -u" matches none of them, and every user
// entry is expired instead (sssd then asks this daemon again, which answers from memory).
void LoginManager::expireInSssd(const std::string& userId) {
  std::this_thread::sleep_for(kModuleEntryLifetime + std::chrono::milliseconds(100));
  CommandOptions options;
  options.timeout = kSssCacheBound;
  options.discardOutput = true;
  const auto run = [&](const std::vector<std::string>& argv) {
    const int status = CommandRunner::run(argv, options);
    if (status == CommandRunner::kTimedOut) {
      LOG(warning) << argv[0] << " " << argv[1] << " did not finish within "
                   << kSssCacheBound.count() << " s";
    }
    return status;
  };
  if (run({"sss_cache", "-u", userId}) == 0) {
    LOG(info) << "sss_cache -u " << userId << ": sssd's copy expired";
    return;
  }
  const int status = run({"sss_cache", "-U"});
  if (status == 0) {
    LOG(info) << "sss_cache -u " << userId
              << " matched nothing in sssd's cache: every user entry expired (sss_cache -U)";
  } else {
    LOG(warning) << "sssd's copy of " << userId << " not expired: sss_cache -U failed with status "
                 << status;
  }
}

std::vector<CachedUsers::Entry> LoginManager::cachedUsers() const {
  return users_.list(OfflineSignInPolicy::fromSettings(settings_), now_());
}

void LoginManager::clearLoginTokens() {
  LOG(trace) << "clearLoginTokens"
             << " called";
  std::lock_guard<std::mutex> lock(mutex_);
  store_.removeDocument(kTokensDocument);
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
