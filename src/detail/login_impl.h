// The wire exchanges of user sign-in: the password grant at the identity server, the backend
// sign-in and sign-out, and the user look-up. Each call reads the configuration, makes one
// exchange and throws on failure with a text the login manager interprets.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvex::agent {

// The backend answered that the user does not exist (404): a definite answer, unlike a
// backend that cannot be reached.
class UserNotFound : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class LoginImpl {
public:
  // The identity access token. A refusal fails with the identity server's body.
  std::string keycloak_login(const std::string& user, const std::string& password);
  // (backend access token, backend refresh token).
  std::pair<std::string, std::string> backend_login(const std::string& computerId,
                                                    const std::string& identityToken);
  bool logout(const std::string& token) const;
  // The backend's record of the user named by msg's "name" (looked up first) or "uid", with
  // "domain" and "gid" 40000 set; the domain group record for the domain's name or uid 40000.
  nlohmann::json lookup(const nlohmann::json& msg, const std::string& token);

  // The password-grant form: client id as configured, user and password escaped.
  static std::string tokenRequestBody(const std::string& clientId, const std::string& user,
                                      const std::string& password);
  // The request target of a look-up; empty for the domain group, answered without a request.
  // Names and uids that could change the target are refused first.
  static std::string lookupTarget(const nlohmann::json& msg, const std::string& domain);
  // Checks a look-up's "name" (before "uid") as lookupTarget does and tells whether it asks for
  // the domain's own group, without building a target.
  static bool namesDomainGroup(const nlohmann::json& msg, const std::string& domain);
  static nlohmann::json domainGroup(const std::string& domain);
  // A user's id in the domain: the name itself when it names a domain ("@"), otherwise the name
  // followed by "@" and the domain.
  static std::string userIdOf(const std::string& name, const std::string& domain);
};

using LoginImplPtr = std::unique_ptr<LoginImpl>;

} // namespace quorvex::agent
