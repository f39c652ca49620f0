// The wire exchanges of user sign-in: the password grant at the identity server, the backend
// sign-in and sign-out, and the user look-up. Each call reads the settings, makes one exchange
// and throws on failure with the failures of exchange_failures.h (a refusal as HttpStatusFailure)
// or the JSON library's errors for a reply it cannot use.
#pragma once

#include "core/client_export.h"
#include "local_client/requests.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

namespace quorvex::agent {

class HttpExchange;
class Settings;

class ZEB_EXPORT LoginImpl {
public:
  // Both must outlive the object.
  LoginImpl(const Settings& settings, HttpExchange& exchange);

  // The identity access token. A refusal fails with HttpStatusFailure showing the identity
  // server's body.
  std::string keycloak_login(const std::string& user, const std::string& password);
  // (backend access token, backend refresh token). A refusal shows "backend error : " + body.
  std::pair<std::string, std::string> backend_login(const std::string& computerId,
                                                    const std::string& identityToken);
  bool logout(const std::string& token) const;
  // The backend's record of the user the request names, with "domain" and "gid" 40000 set; the
  // domain group record for the domain's name or uid 40000. A 404 is UserNotFound.
  nlohmann::json lookup(const LookupRequest& request, const std::string& token);

  // The password-grant form: client id as configured, user and password escaped.
  static std::string tokenRequestBody(const std::string& clientId, const std::string& user,
                                      const std::string& password);
  // The request target of a look-up (whose name or uid its reading checked); empty for the
  // domain group, answered without a request.
  static std::string lookupTarget(const LookupRequest& request, const std::string& domain);
  // Whether the look-up asks for the domain's own group: its name, or uid 40000.
  static bool namesDomainGroup(const LookupRequest& request, const std::string& domain);
  static nlohmann::json domainGroup(const std::string& domain);
  // A user's id in the domain: the name itself when it names a domain ("@"), otherwise the name
  // followed by "@" and the domain.
  static std::string userIdOf(const std::string& name, const std::string& domain);

private:
  std::string setting(const char* key) const;

  const Settings& settings_;
  HttpExchange& exchange_;
};

using LoginImplPtr = std::unique_ptr<LoginImpl>;

} // namespace quorvex::agent
