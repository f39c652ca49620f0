// User sign-in: online against the identity server and the backend, offline against the
// credential cache while the backend cannot be reached; the signed-in user, the session's
// backend tokens, session preparation, sign-out, and user look-ups for the name service.
#pragma once

#include "core/client_export.h"
#include "sign_in/cached_users.h"
#include "sign_in/login_impl.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_lookup.h"
#include "sign_in/verifier_queue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::agent {

class CacheManager;
class DocumentStore;
class HttpExchange;
class OfflineSignInRecords;
class RecordConfirmations;
class Settings;

// Why a user's cached record, verifiers and failed-attempt records were forgotten.
enum class ForgetReason { Revoked, Administrator, NotFoundAtBackend };
// "revoked by the backend", "forgotten by an administrator", "not found at the backend".
std::string_view describe(ForgetReason reason);

class ZEB_EXPORT LoginManager {
public:
  // What the manager uses. Everything referred to must outlive the manager.
  struct Dependencies {
    const Settings& settings;
    // The identity server and the backend are reached through it.
    HttpExchange& exchange;
    // Where "LOGIN_TOKENS" is kept.
    DocumentStore& store;
    CacheManager& cache;
    OfflineSignInRecords& records;
    RecordConfirmations& confirmations;
    // The three above as one, with the barrier of leaves and revocations.
    CachedUsers& users;
    // Whether the link to the backend is up.
    std::function<bool()> linkUp;
    // The computer id (the join token): the backend sign-in's and look-ups' credential.
    UserLookup::ComputerId computerId;
    // Tells the rest of the agent who is signed in online ("" for nobody).
    std::function<void(const std::string&)> publishUser;
    UserLookup::LocalUids localUids;
    // Hands a request to the dispatcher, as a local client's would be (the reply is dropped).
    std::function<void(const nlohmann::json&)> dispatch;
    // Makes the offline verifier of a password (PasswordVerifier::make when empty).
    std::function<std::string(const std::string&)> makeVerifier = {};
    // Seconds since the epoch (OfflineSignInRecords::now when empty).
    std::function<std::int64_t()> now = {};
  };

  // The daemon's, as its wiring made it (install).
  static LoginManager& getInstance();
  static void install(LoginManager& manager);
  explicit LoginManager(Dependencies dependencies);
  ~LoginManager();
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
  // The record for a Lookup request when the backend cannot be asked now: the cached one, or a
  // made-up uid for a name. Throws as lookup does.
  nlohmann::json lookupWithoutBackend(const nlohmann::json& msg) const {
    return lookups_.lookupWithoutBackend(msg);
  }
  // Where look-ups that ask the backend run.
  LookupLane& lookupLane() { return lookups_.lane(); }
  // The link to the backend came up: repeats a pending offline sign-in online.
  void onNetworkConnected();
  void clearLoginTokens();
  // Forgets what is kept about the user (record, verifiers, failed-attempt records), in memory
  // and in the store, and a pending offline sign-in of the user; then has sssd forget its copy.
  // Work on that user that started before writes nothing. Nothing happens for a user the agent
  // keeps nothing about.
  void forget(const std::string& userId, ForgetReason reason);
  // What is kept for each cached user, never a verifier.
  std::vector<CachedUsers::Entry> cachedUsers() const;
  // Returns once no refresh of a cached record is queued or running.
  void waitForRefreshes() { lookups_.waitForRefreshes(); }
  // Returns once no verifier of the user is still to be made and stored.
  void waitForVerifier(const std::string& user) { verifiers_.waitFor(user); }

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

private:
  void onSuccess(const std::string& user, const std::string& password,
                 const CacheBarrier::Ticket& ticket);
  void onCacheLoginSuccess(const std::string& user, const std::string& password);
  void cacheLogin(const std::string& user, const std::string& password,
                  const CacheBarrier::Ticket& ticket);
  // The offline decision for the user, with its failure count brought up to date unless a leave
  // or a revocation came since ticket.
  OfflineVerdict checkOffline(const std::string& user, const std::string& password,
                              const CacheBarrier::Ticket& ticket);
  void forgetPendingSignIn();
  // Has sssd expire its copy of the user (bounded; the outcome is logged).
  void expireInSssd(const std::string& userId);
  void addToGroup();
  void changeHomeDirUid();
  void loadLoginTokens();
  std::string domainSetting() const;

  // Makes the offline verifier of each online sign-in after its reply.
  void storeVerifier(const std::string& user, const std::string& password,
                     const CacheBarrier::Ticket& ticket) const;

  const Settings& settings_;
  DocumentStore& store_;
  CacheManager& cache_;
  OfflineSignInRecords& records_;
  CachedUsers& users_;
  std::function<bool()> linkUp_;
  UserLookup::ComputerId computerId_;
  std::function<void(const std::string&)> publishUser_;
  std::function<void(const nlohmann::json&)> dispatch_;
  std::function<std::string(const std::string&)> makeVerifier_;
  std::function<std::int64_t()> now_;
  LoginImplPtr impl_;
  UserLookup lookups_;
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
