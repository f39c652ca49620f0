// Handlers of the requests about what the agent keeps of domain users: Users lists it, Forget
// removes one user. Both are root's, and neither ever shows a verifier or any part of one.
#pragma once

#include "server/account_handlers.h"

namespace quorvex::agent {

class Settings;
class UserStore;

// {"type":"Users"} -> {"status":true,"users":[{"name","uid","gid","confirmed","verifier",
// "verifier_since","failures","locked_until"}, ...]} sorted by name; times in seconds since the
// epoch, null when unknown or not set; "uid" null when only a verifier is kept.
class UsersHandler : public Handler {
public:
  // Both must outlive the handler.
  UsersHandler(const UserStore& users, const Settings& settings)
      : users_(users), settings_(settings) {}
  nlohmann::json operator()(const nlohmann::json& msg) override;

private:
  const UserStore& users_;
  const Settings& settings_;
};

// {"type":"Forget","name":"user@domain"}: forgets the user's record, verifiers and failed-attempt
// records and has sssd forget its copy; a user nothing is kept about is a success. With
// "reason":"revoked" the backend revoked the user, otherwise an administrator asked.
class ForgetHandler : public HandlerOf<LoginManager> {
public:
  using HandlerOf::HandlerOf;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
