#include "sign_in/login_manager.h"

#include "core/bounded_json.h"
#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/wall_clock.h"
#include "local_client/failure_kind.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "sign_in/login_impl.h"
#include "sign_in/password_verifier.h"
#include "sign_in/session_manager.h"

#include <stdexcept>

namespace quorvex::agent {

namespace {

// The identity server's refusal names the account as locked for now (a JSON OAuth error body).
bool temporarilyDisabled(const HttpStatusFailure& refusal) {
  const auto body = parseBoundedJson(refusal.body(), kMaxPeerTextBytes);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         body["error"] == "user_temporarily_disabled";
}

// A sign-in refused because the user is locked out, offline or at the identity server; its text
// is the reply's, as for any other refusal.
class LockedOut : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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

LoginManager::LoginManager(Dependencies dependencies)
    : settings_(dependencies.settings), exchanges_(dependencies.exchanges),
      users_(dependencies.users), sessions_(dependencies.sessions),
      linkUp_(std::move(dependencies.linkUp)), computerId_(std::move(dependencies.computerId)),
      signIn_(std::move(dependencies.signIn)), expireInSssd_(std::move(dependencies.expireInSssd)),
      makeVerifier_(dependencies.makeVerifier ? std::move(dependencies.makeVerifier)
                                              : &PasswordVerifier::make),
      now_(dependencies.now ? std::move(dependencies.now) : &secondsSinceEpoch),
      counted_(dependencies.counted ? std::move(dependencies.counted) : [](SignInOutcome) {}),
      verifiers_(
          [this](const std::string& user, const std::string& password,
                 const UserStore::Ticket& ticket) { storeVerifier(user, password, ticket); }) {}

LoginManager::~LoginManager() = default;

void LoginManager::login(const std::string& user, const std::string& password) {
  try {
    counted_(signIn(user, password));
  } catch (const LockedOut&) {
    counted_(SignInOutcome::LockedOut);
    throw;
  } catch (...) {
    counted_(SignInOutcome::Refused);
    throw;
  }
}

SignInOutcome LoginManager::signIn(const std::string& user, const std::string& password) {
  if (!isValidUserName(user)) {
    throw std::runtime_error("invalid user name");
  }
  LOG(trace) << "zeb-agent is logging-in for username: " << user;
  // Whatever this sign-in leaves behind is dropped if a leave or a revocation comes first.
  const auto ticket = users_.ticket();
  if (!linkUp_()) {
    cacheLogin(user, password, ticket);
    return SignInOutcome::Offline;
  }
  std::string identityToken;
  try {
    identityToken = exchanges_.keycloak_login(user, password);
  } catch (const ResolveFailure&) {
    // Only a name that does not resolve means the network is away; any answer, or a refused
    // connection, is the identity server's word.
    LOG(info) << "network is offline. Trying logging-in using cache";
    cacheLogin(user, password, ticket);
    return SignInOutcome::Offline;
  } catch (const HttpStatusFailure& refusal) {
    if (temporarilyDisabled(refusal)) {
      throw LockedOut(std::string(wireText(FailureKind::ExceedMaxLoginCount)));
    }
    throw;
  }
  const auto [access, refresh] = exchanges_.backend_login(computerId_(), identityToken);
  LOG(debug) << "Keycloak token : <redacted>";
  LOG(debug) << "Backend token : <redacted>";
  LOG(debug) << "Backend refresh_token : <redacted>";
  sessions_.signedInOnline(user, access, refresh);
  LOG(info) << "saving pw cache (<redacted>) for " << user;
  verifiers_.submit(user, password, ticket);
  LOG(trace) << "zeb-agent logged-in successfully";
  return SignInOutcome::Online;
}

void LoginManager::storeVerifier(const std::string& user, const std::string& password,
                                 const UserStore::Ticket& ticket) const {
  LOG(trace) << "hashPW"
             << " called";
  // Made before the barrier is consulted: it takes tens of milliseconds.
  const auto verifier = makeVerifier_(password);
  // Kept in memory whatever the store does: offline sign-in works until a restart, and the store
  // catches up once it can be written.
  const auto written = users_.keepVerifier(ticket, user, verifier, now_());
  if (!written.made) {
    LOG(info) << "offline verifier for " << user
              << " not stored: the user was forgotten or the machine left the domain since the "
                 "sign-in";
  } else if (written.notStored) {
    LOG(info) << "offline verifier for " << user << " not stored: " << *written.notStored;
  } else {
    LOG(debug) << "offline verifier stored for " << user;
  }
}

void LoginManager::cacheLogin(const std::string& user, const std::string& password,
                              const UserStore::Ticket& ticket) {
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
      const std::string text(wireText(FailureKind::NetworkDisconnected));
      if (verdict == OfflineVerdict::LockedOut) {
        throw LockedOut(text);
      }
      throw std::runtime_error(text);
    }
  }
  sessions_.signedInOffline(user, password);
  LOG(trace) << "zeb-agent logged-in using cache successfully";
}

OfflineVerdict LoginManager::checkOffline(const std::string& user, const std::string& password,
                                          const UserStore::Ticket& ticket) {
  const auto verifier = users_.verifierOf(user);
  const auto now = now_();
  const auto verdict = OfflineSignInPolicy::fromSettings(settings_).decide(
      users_.offlineRecordOf(user), !verifier.empty(), now,
      [&] { return PasswordVerifier::verify(password, verifier); });
  // Only users with a verifier are counted: names nobody signed in with leave nothing behind.
  // The count is kept in memory whatever the store does; the reply does not depend on it.
  if (verdict == OfflineVerdict::WrongPassword) {
    if (const auto failure = users_.countFailure(ticket, user, now).notStored) {
      LOG(info) << "failed offline sign-in of " << user << " not stored: " << *failure;
    }
  } else if (verdict == OfflineVerdict::Accepted) {
    if (const auto failure = users_.clearFailures(ticket, user).notStored) {
      LOG(info) << "offline sign-in of " << user << " not stored: " << *failure;
    }
  }
  return verdict;
}

void LoginManager::onNetworkConnected() {
  const auto pending = sessions_.pendingSignIn();
  if (pending) {
    LoginRequest request;
    request.username = pending->user;
    request.password = pending->password;
    signIn_(request);
  }
}

// Memory first: from the store's change on, the user's verifiers no longer sign in and the
// record is no longer answered, whatever the store and sssd do next.
void LoginManager::forget(const std::string& userId, ForgetReason reason) {
  const auto forgotten = users_.forget(userId);
  sessions_.forgetPendingSignInOf(
      userId, [this](const std::string& name) { return users_.userIdOf(name); });
  if (!forgotten.known) {
    LOG(info) << userId << " is not cached: nothing to forget";
    return;
  }
  LOG(warning) << userId << " forgotten: " << describe(reason);
  if (forgotten.notStored) {
    LOG(warning) << userId << " forgotten in memory, not yet in the store: " << *forgotten.notStored
                 << "; it is written as soon as the store can be";
  }
  expireInSssd_(userId);
}

} // namespace quorvex::agent
