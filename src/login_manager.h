// User sign-in: online against the identity server and the backend, offline against the
// credential cache while the backend cannot be reached; the signed-in user, the session's
// backend tokens, session preparation, sign-out, and user look-ups for the name service.
#pragma once

#include "client_export.h"
#include "detail/login_impl.h"
#include "offline_sign_in_policy.h"
#include "verifier_queue.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvex::agent {

class LoginManager {
public:
  ZEB_EXPORT static LoginManager& getInstance();
  LoginManager(const LoginManager&) = delete;
  LoginManager& operator=(const LoginManager&) = delete;

  // Throws with the failure text: "invalid user name", "networkDisconnected",
  // "exceedMaxLoginCount", the identity server's body, or a backend or transport text.
  void login(const std::string& user, const std::string& password);
  void cacheLogin(const std::string& user, const std::string& password);
  void logout();
  // Group membership and home-directory ownership of the signed-in user.
  void openSession();
  // The record for a Lookup request: from the cache when it knows the user, else from the
  // backend, else (backend unreachable) with a made-up uid. Throws "invalid user name",
  // "invalid uid", UserNotFound, or when a uid is asked for that the cache does not hold.
  nlohmann::json lookup(const nlohmann::json& msg);
  // The record when no exchange is needed: the domain's group, or a user the cache learned
  // online. nullopt otherwise. Throws as lookup does for invalid members.
  std::optional<nlohmann::json> lookupAtOnce(const nlohmann::json& msg);
  // The link to the backend came up: repeats a pending offline sign-in online.
  void onNetworkConnected();
  void clearLoginTokens();

  std::string getUser() const;
  void setUser(const std::string& user);
  // The offline verifier of a password (a salted crypt string).
  std::string hashPW(const std::string& password) const;

  void setAccessToken(const std::string& token);
  std::string getAccessToken() const;
  void setRefreshToken(const std::string& token);

  bool getCacheLogged() const;
  void setCacheLogged(bool logged);
  std::string getCacheLoginId() const;
  void setCacheLoginId(const std::string& id);
  std::string getCacheLoginPw() const;
  void setCacheLoginPw(const std::string& password);

  // The uids of the local accounts in a passwd file's text.
  static std::set<unsigned long> passwdUids(const std::string& passwd);
  // The uids of the machine's local accounts, from /etc/passwd.
  static std::set<unsigned long> localUids();

private:
  LoginManager();

  void onSuccess(const std::string& user, const std::string& password);
  void onCacheLoginSuccess(const std::string& user, const std::string& password);
  // The offline decision for the user, with its failure count brought up to date.
  OfflineVerdict checkOffline(const std::string& user, const std::string& password);
  void forgetPendingSignIn();
  void addToGroup();
  void changeHomeDirUid();
  void loadLoginTokens();
  nlohmann::json onlineLookup(const nlohmann::json& msg);
  nlohmann::json cachedLookup(const nlohmann::json& msg);
  static nlohmann::json userRecord(const std::string& userId, const std::string& uid,
                                   const std::string& domain);
  // The cached uid of userId, or a made-up one.
  static std::string uidOf(const std::string& userId);
  // A uid for a user id the cache does not know: derived from it, held by no cached user and no
  // local account, and not recorded.
  static std::string makeUpUid(const std::string& userId);

  // Makes the offline verifier of each online sign-in after its reply.
  void storeVerifier(const std::string& user, const std::string& password) const;

  LoginImplPtr impl_;
  // Guards the members below: sign-ins and sign-outs run on the request workers, a leave on the
  // registry's worker.
  mutable std::mutex mutex_;
  // Held through one offline check: the decision and its record.
  std::mutex offlineMutex_;
  nlohmann::json tokens_;
  bool cacheLogged_ = false;
  std::string cacheLoginId_;
  std::string cacheLoginPw_;
  std::string user_;
  VerifierQueue verifiers_;
};

} // namespace quorvex::agent
