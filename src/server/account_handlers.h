// Handlers of the requests that concern user accounts: Login, Logout, OpenSession, Lookup.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

class LoginManager;
class SessionManager;
class UserLookup;

// A handler of the requests one part of the daemon serves; the part must outlive it.
template <typename Part> class HandlerOf : public Handler {
public:
  explicit HandlerOf(Part& part) : part_(part) {}

protected:
  Part& part_;
};

// {"type":"Login","username":...,"password":...}
class LoginHandler : public HandlerOf<LoginManager> {
public:
  using HandlerOf::HandlerOf;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Logout"}
class LogoutHandler : public HandlerOf<SessionManager> {
public:
  using HandlerOf::HandlerOf;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"OpenSession"}: for the user of the last sign-in. A failure is {"status":false}.
class OpenSessionHandler : public HandlerOf<SessionManager> {
public:
  using HandlerOf::HandlerOf;
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Lookup","name":...} or {"type":"Lookup","uid":"<digits>"}: the record in "status".
// Answered at once when the cache knows the user (or it is the domain's group); otherwise the
// backend is asked, on a worker.
class LookupHandler : public HandlerOf<UserLookup> {
public:
  using HandlerOf::HandlerOf;
  nlohmann::json operator()(const nlohmann::json& msg) override;
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) override;
  // The reply when the backend cannot be asked now (every thread that asks it is busy): from the
  // cache, or with a made-up uid for a name, as while the backend is unreachable.
  nlohmann::json answerWithoutNetwork(const nlohmann::json& msg) override;

private:
  template <typename Find>
  static std::optional<nlohmann::json> reply(const nlohmann::json& msg, Find&& find);
};

} // namespace quorvex::agent
