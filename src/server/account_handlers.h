// Handlers of the requests that concern user accounts: Login, Logout, OpenSession, Lookup.
#pragma once

#include "server/service_handlers.h"

namespace quorvex::agent {

// {"type":"Login","username":...,"password":...}
class LoginHandler : public BlockingHandler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Logout"}
class LogoutHandler : public BlockingHandler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"OpenSession"}: for the user of the last sign-in. A failure is {"status":false}.
class OpenSessionHandler : public BlockingHandler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
};

// {"type":"Lookup","name":...} or {"type":"Lookup","uid":"<digits>"}: the record in "status".
// Answered at once when the cache knows the user (or it is the domain's group); otherwise the
// backend is asked, on a worker.
class LookupHandler : public Handler {
public:
  nlohmann::json operator()(const nlohmann::json& msg) override;
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) override;
  // The reply when the backend cannot be asked now (every thread that asks it is busy): from the
  // cache, or with a made-up uid for a name, as while the backend is unreachable.
  static nlohmann::json answerWithoutBackend(const nlohmann::json& msg);

private:
  template <typename Find>
  static std::optional<nlohmann::json> reply(const nlohmann::json& msg, Find&& find);
};

} // namespace quorvex::agent
