// The work of the requests that concern user accounts: Login, Logout, OpenSession, Lookup.
#pragma once

#include "core/client_export.h"
#include "local_client/replies.h"
#include "local_client/requests.h"
#include "server/service_handlers.h"

#include <chrono>
#include <functional>
#include <optional>

namespace quorvex::agent {

class LoginManager;
class SessionManager;
class Settings;
class UserLookup;

// {"type":"Login",...}: also an offline sign-in repeated online. Throws with the failure's text.
ZEB_EXPORT Verdict signIn(LoginManager& login, const LoginRequest& request);
// {"type":"Logout"}. Throws with the failure's text.
Verdict signOut(SessionManager& sessions);
// {"type":"OpenSession"}: for the user of the last sign-in. Throws (a bare {"status":false}).
Verdict openSession(SessionManager& sessions);

// {"type":"Lookup","name":...} or {"type":"Lookup","uid":"<digits>"}: the record in "status".
// Answered at once when the cache knows the user (or it is the domain's group); otherwise the
// backend is asked, on a thread of the look-up lane.
//
// When every thread of the lane is busy: with the link to the backend up, the look-up waits for a
// thread for "HTTP_TIMEOUT_SECONDS" (and then fails as busy), since only the backend may give a
// user a uid while it can be reached; with the link down it is answered at once without the
// backend.
class LookupHandler : public Handler {
public:
  // linkUp: whether the link to the backend is up. Both references must outlive the handler.
  LookupHandler(UserLookup& lookups, std::function<bool()> linkUp, const Settings& settings)
      : lookups_(lookups), linkUp_(std::move(linkUp)), settings_(settings) {}
  nlohmann::json operator()(const nlohmann::json& msg) override;
  std::optional<nlohmann::json> answerAtOnce(const nlohmann::json& msg) override;
  std::optional<std::chrono::milliseconds> waitForNetwork(const nlohmann::json& msg) override;
  // The reply when the backend cannot be asked now (every thread that asks it is busy while the
  // link is down): from the cache, or with a made-up uid for a name, as while the backend is
  // unreachable.
  nlohmann::json answerWithoutNetwork(const nlohmann::json& msg) override;

private:
  // The reply of find for the request read from msg, the look-up announced once it is clear that
  // this call answers it (a look-up passed on to the lane is not announced twice); a failure is
  // the failure reply. nullopt when find has no record.
  template <typename Find>
  static std::optional<nlohmann::json> reply(const nlohmann::json& msg, Find&& find);

  UserLookup& lookups_;
  std::function<bool()> linkUp_;
  const Settings& settings_;
};

} // namespace quorvex::agent
