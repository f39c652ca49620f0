// Handlers of the requests that concern user accounts: Login, Logout, OpenSession, Lookup.
#pragma once

#include "service_handlers.h"

namespace quorvex::agent {

// {"type":"Login","username":...,"password":...}
class LoginHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Logout"}
class LogoutHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"OpenSession"}: for the user of the last sign-in. A failure is {"status":false}.
class OpenSessionHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Lookup","name":...} or {"type":"Lookup","uid":"<digits>"}: the record in "status".
class LookupHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

} // namespace quorvex::agent
