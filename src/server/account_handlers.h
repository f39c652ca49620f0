// Handlers of the requests that concern user accounts: Login, Logout, OpenSession, Lookup.
#pragma once

#include "server/service_handlers.h"

#include <functional>
#include <utility>

namespace quorvex::agent {

class LoginManager;
class SessionManager;
class Settings;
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
// backend is asked, on a thread of the look-up lane.
//
// When every thread of the lane is busy: with the link to the backend up, the look-up waits for a
// thread for "HTTP_TIMEOUT_SECONDS" (and then fails as busy), since only the backend may give a
// user a uid while it can be reached; with the link down it is answered at once without the
// backend.
class LookupHandler : public HandlerOf<UserLookup> {
public:
  // linkUp: whether the link to the backend is up. Settings must outlive the handler.
  LookupHandler(UserLookup& lookups, std::function<bool()> linkUp, const Settings& settings)
      : HandlerOf(lookups), linkUp_(std::move(linkUp)), settings_(settings) {}
  nlohmann::json operator()(const nlohmann::json& msg) override;
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) override;
  std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json& msg) override;
  // The reply when the backend cannot be asked now (every thread that asks it is busy while the
  // link is down): from the cache, or with a made-up uid for a name, as while the backend is
  // unreachable.
  nlohmann::json answerWithoutNetwork(const nlohmann::json& msg) override;

private:
  template <typename Find>
  static std::optional<nlohmann::json> reply(const nlohmann::json& msg, Find&& find);

  std::function<bool()> linkUp_;
  const Settings& settings_;
};

} // namespace quorvex::agent
