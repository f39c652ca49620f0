// User sign-in: online against the identity server and the backend, offline against the cached
// password verifier while the backend cannot be reached (within the offline sign-in policy); the
// offline verifier of each online sign-in, made after its reply; an offline sign-in repeated
// online when the link comes up; and forgetting a user.
#pragma once

#include "core/client_export.h"
#include "local_client/health_report.h"
#include "local_client/requests.h"
#include "sign_in/offline_sign_in_policy.h"
#include "sign_in/user_store.h"
#include "sign_in/verifier_queue.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvex::agent {

class LoginImpl;
class SessionManager;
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
    // The identity server's and the backend's exchanges.
    LoginImpl& exchanges;
    UserStore& users;
    SessionManager& sessions;
    // Whether the link to the backend is up.
    std::function<bool()> linkUp;
    // The computer id (the join token): the backend sign-in's credential.
    std::function<std::string()> computerId;
    // Makes a sign-in as a Login request from a local client would be made (an offline sign-in
    // repeated online).
    std::function<void(const LoginRequest&)> signIn;
    // Has sssd expire its copy of a forgotten user (returns at once).
    std::function<void(const std::string&)> expireInSssd;
    // Makes the offline verifier of a password (PasswordVerifier::make when empty).
    std::function<std::string(const std::string&)> makeVerifier = {};
    // Seconds since the epoch (the wall clock when empty).
    std::function<std::int64_t()> now = {};
    // How each sign-in ended (nothing is told when empty).
    std::function<void(SignInOutcome)> counted = {};
  };

  explicit LoginManager(Dependencies dependencies);
  // Stores the verifiers of answered sign-ins still being made, then ends.
  ~LoginManager();
  LoginManager(const LoginManager&) = delete;
  LoginManager& operator=(const LoginManager&) = delete;

  // Throws with the failure text: "invalid user name", "networkDisconnected",
  // "exceedMaxLoginCount", the identity server's body, or a backend or transport text.
  void login(const std::string& user, const std::string& password);
  // The link to the backend came up: repeats a pending offline sign-in online.
  void onNetworkConnected();
  // Forgets what is kept about the user (record, verifiers, failed-attempt records) in memory at
  // once and in the store, and a pending offline sign-in of the user; then has sssd forget its
  // copy. Work on that user that started before changes nothing. Nothing happens for a user the
  // agent keeps nothing about.
  void forget(const std::string& userId, ForgetReason reason);
  // Returns once no verifier of the user is still to be made and stored.
  void waitForVerifier(const std::string& user) { verifiers_.waitFor(user); }
  // Returns once every verifier of an answered sign-in is made and stored.
  void waitForVerifiers() { verifiers_.waitIdle(); }

private:
  // The sign-in's work: Online or Offline when it succeeds; throws otherwise.
  SignInOutcome signIn(const std::string& user, const std::string& password);
  void cacheLogin(const std::string& user, const std::string& password,
                  const UserStore::Ticket& ticket);
  // The offline decision for the user, with its failure count brought up to date unless a leave
  // or a revocation came since ticket.
  OfflineVerdict checkOffline(const std::string& user, const std::string& password,
                              const UserStore::Ticket& ticket);
  // Makes the offline verifier of an online sign-in after its reply.
  void storeVerifier(const std::string& user, const std::string& password,
                     const UserStore::Ticket& ticket) const;

  const Settings& settings_;
  LoginImpl& exchanges_;
  UserStore& users_;
  SessionManager& sessions_;
  std::function<bool()> linkUp_;
  std::function<std::string()> computerId_;
  std::function<void(const LoginRequest&)> signIn_;
  std::function<void(const std::string&)> expireInSssd_;
  std::function<std::string(const std::string&)> makeVerifier_;
  std::function<std::int64_t()> now_;
  std::function<void(SignInOutcome)> counted_;
  // Held through one offline check: the decision and its record.
  std::mutex offlineMutex_;
  // Last: its thread uses the members above.
  VerifierQueue verifiers_;
};

} // namespace quorvex::agent
