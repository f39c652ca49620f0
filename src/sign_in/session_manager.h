// Who is signed in and how: the user of the last sign-in, the backend's tokens of the session
// (in memory only: "LOGIN_TOKENS" is read at start and removed at a leave, never written), and an
// offline sign-in still to be repeated online when the link comes up, with its password, in
// memory only. Prepares the signed-in user's session (the domain's group, the home directory's
// owner) and signs the user out.
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvex::agent {

class LoginImpl;
class Settings;

class ZEB_EXPORT SessionManager {
public:
  // What the sessions use. Everything referred to must outlive the object.
  struct Dependencies {
    const Settings& settings;
    // The backend's sign-out.
    LoginImpl& exchanges;
    // Where "LOGIN_TOKENS" is kept.
    DocumentStore& store;
    // Tells the rest of the agent who is signed in online ("" for nobody).
    std::function<void(const std::string&)> publishUser;
    // The uid of a user id: the backend's, or the one made up for it.
    std::function<std::string(const std::string&)> uidOf;
  };

  // A sign-in made offline, to be repeated online.
  struct PendingSignIn {
    std::string user;
    std::string password;
  };

  explicit SessionManager(Dependencies dependencies);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // An online sign-in of user succeeded with these backend tokens (an empty one keeps the
  // previous); a pending offline sign-in is forgotten.
  void signedInOnline(const std::string& user, const std::string& access,
                      const std::string& refresh);
  // An offline sign-in of user succeeded: it is to be repeated online when the link comes up.
  void signedInOffline(const std::string& user, const std::string& password);
  std::optional<PendingSignIn> pendingSignIn() const;
  // Forgets the pending offline sign-in of the user id (userIdOf maps its name), if it is one.
  void forgetPendingSignInOf(const std::string& userId,
                             const std::function<std::string(const std::string&)>& userIdOf);
  // Signs the user out (the pending offline sign-in with it); throws when the backend refuses.
  void logout();
  // Group membership and home-directory ownership of the signed-in user; throws "nobody is
  // signed in" without one.
  void openSession();
  std::string user() const;
  // The leave: the pending offline sign-in is forgotten; returns the removal of "LOGIN_TOKENS",
  // for the leave's transaction.
  DocumentChange leave();

private:
  void forgetPendingSignIn();
  void addToGroup(const std::string& user);
  void changeHomeDirUid(const std::string& user);
  std::string accessToken() const;
  std::string domainSetting() const;

  const Settings& settings_;
  LoginImpl& exchanges_;
  std::function<void(const std::string&)> publishUser_;
  std::function<std::string(const std::string&)> uidOf_;
  // Guards the members below: sign-ins and sign-outs run on the request workers, a leave on the
  // task queue.
  mutable std::mutex mutex_;
  nlohmann::json tokens_;
  std::optional<PendingSignIn> pending_;
  std::string user_;
};

} // namespace quorvex::agent
