/*
 * Holds the signed-in user, the backend tokens, and an offline sign-in's name and password kept to
 * be repeated, all under one mutex. signedInOnline stores the tokens and the user, publishes the
 * user and wipes the pending sign-in. signedInOffline keeps the password and publishes an empty
 * user. logout and leave drop this state, and openSession adds the current user to the domain
 * group and hands their home directory to their domain uid. The token document is read only once,
 * at construction.
 */
#include "sign_in/session_manager.h"

#include "core/command_runner.h"
#include "core/log.h"
#include "core/settings.h"
#include "local_client/protocol.h"
#include "local_client/setting_keys.h"
#include "local_client/wiped_on_exit.h"
#include "sign_in/login_impl.h"

#include <sys/stat.h>

#include <stdexcept>

namespace quorvex::agent {

namespace {

constexpr const char* kTokensDocument = "LOGIN_TOKENS";
constexpr const char* kAccessToken = "LOGIN_ACCESS_TOKEN";
constexpr const char* kRefreshToken = "LOGIN_REFRESH_TOKEN";

} // namespace

SessionManager::SessionManager(Dependencies dependencies)
    : settings_(dependencies.settings), exchanges_(dependencies.exchanges),
      publishUser_(std::move(dependencies.publishUser)), uidOf_(std::move(dependencies.uidOf)) {
  auto tokens = dependencies.store.readDocument(kTokensDocument);
  // An empty or non-object document becomes two blank tokens, so accessToken() returns "" until a
  // sign-in.
  if (tokens.empty() || !tokens.is_object()) {
    tokens = {{kAccessToken, ""}, {kRefreshToken, ""}};
  }
  tokens_ = std::move(tokens);
}

std::string SessionManager::domainSetting() const {
  return settings_.requiredText(setting::Domain);
}

void SessionManager::signedInOnline(const std::string& user, const std::string& access,
                                    const std::string& refresh) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty token keeps the previous one: a sign-in with no refresh token leaves the old
    // refresh token in place.
    if (!access.empty()) {
      tokens_[kAccessToken] = access;
    }
    if (!refresh.empty()) {
      tokens_[kRefreshToken] = refresh;
    }
    user_ = user;
  }
  // Called after the scope releases mutex_, because forgetPendingSignIn locks the same
  // non-recursive mutex.
  publishUser_(user);
  forgetPendingSignIn();
}

void SessionManager::signedInOffline(const std::string& user, const std::string& password) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The password is held here until an online sign-in or a logout wipes it.
    pending_ = PendingSignIn{user, password};
    user_ = user;
  }
  publishUser_("");
}

std::optional<SessionManager::PendingSignIn> SessionManager::pendingSignIn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

// Nothing of an offline sign-in stays to be repeated: not the name, not the password.
void SessionManager::forgetPendingSignIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) {
    wipe(pending_->password);
    pending_.reset();
  }
}

void SessionManager::forgetPendingSignInOf(
    const std::string& userId, const std::function<std::string(const std::string&)>& userIdOf) {
  std::lock_guard<std::mutex> lock(mutex_);
  // userIdOf runs while mutex_ is held.
  if (pending_ && userIdOf(pending_->user) == userId) {
    wipe(pending_->password);
    pending_.reset();
  }
}

std::string SessionManager::user() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}

std::string SessionManager::accessToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tokens_.find(kAccessToken);
  // A missing or non-string token reads as "".
  return it != tokens_.end() && it->is_string() ? it->get<std::string>() : "";
}

void SessionManager::logout() {
  LOG(trace) << "logout"
             << " called";
  forgetPendingSignIn();
  publishUser_("");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user_.clear();
  }
  // accessToken() locks mutex_ itself, so it is called outside the scope above. The tokens are
  // blanked only after exchanges_.logout returns; if it throws, they are kept.
  exchanges_.logout(accessToken());
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[kAccessToken] = "";
  tokens_[kRefreshToken] = "";
}

DocumentChange SessionManager::leave() {
  LOG(trace) << "clearLoginTokens"
             << " called";
  forgetPendingSignIn();
  // Returns a change that names the tokens document with nullopt as its content, for the caller to
  // apply; tokens_ in memory is not touched here.
  return {kTokensDocument, std::nullopt};
}

void SessionManager::openSession() {
  LOG(trace) << "openSession"
             << " called";
  const auto user = this->user();
  if (user.empty()) {
    // openSession needs a signed-in user.
    throw std::runtime_error("nobody is signed in");
  }
  addToGroup(user);
  changeHomeDirUid(user);
  LOG(trace) << "openSession"
             << " returned";
}

void SessionManager::addToGroup(const std::string& user) {
  LOG(trace) << "addToGroup"
             << " called";
  // The group is named after the domain setting.
  CommandRunner::run({"usermod", "-aG", domainSetting(), user});
}

void SessionManager::changeHomeDirUid(const std::string& user) {
  LOG(trace) << "changeHomeDirUid"
             << " called";
  const auto home = "/home/" + user;
  struct stat st {};
  // Without a home directory, the uid look-up is not made at all.
  if (::lstat(home.c_str(), &st) != 0) {
    return;
  }
  const auto uid = uidOf_(LoginImpl::userIdOf(user, domainSetting()));
  // stat follows a symbolic link, so st now describes the target.
  if (::stat(home.c_str(), &st) != 0) {
    LOG(error) << "fstatat failed for " << home;
    return;
  }
  // std::stoll throws on a uid text that is not a number, and the exception leaves this method.
  const auto owner = std::stoll(uid);
  // Whatever the cache holds, a home directory is never handed to a local or system account.
  if (owner < static_cast<long long>(kFirstDomainUid) ||
      owner > static_cast<long long>(kLastDomainUid)) {
    LOG(error) << "not changing the owner of " << home << " to uid " << uid
               << ": out of the domain's range";
    return;
  }
  // chown runs only when the owner differs from the domain uid; the + prefix on the uid and gid
  // marks them as numeric ids.
  if (st.st_uid != static_cast<uid_t>(owner)) {
    LOG(info) << "changing uid of files at " << home << " to " << uid;
    // Numeric ids: chown makes no name look-up, which could come back to this daemon.
    CommandRunner::run({"chown", "-R", "+" + uid + ":+" + std::to_string(kDomainGid), home});
  }
}

} // namespace quorvex::agent
