// Handlers of the requests about what the agent keeps of domain users: Users lists it, Forget
// removes one user. Both are root's, and neither ever shows a verifier or any part of one.
#pragma once

#include "server/account_handlers.h"

namespace quorvex::agent {

// {"type":"Users"} -> {"status":true,"users":[{"name","uid","gid","confirmed","verifier",
// "verifier_since","failures","locked_until"}, ...]} sorted by name; times in seconds since the
// epoch, null when unknown or not set; "uid" null when only a verifier is kept.
class UsersHandler : public LoginRequestHandler {
public:
  using LoginRequestHandler::LoginRequestHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Forget","name":"user@domain"}: forgets the user's record, verifiers and failed-attempt
// records and has sssd forget its copy; a user nothing is kept about is a success. With
// "reason":"revoked" the backend revoked the user, otherwise an administrator asked.
class ForgetHandler : public LoginRequestHandler {
public:
  using LoginRequestHandler::LoginRequestHandler;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
