/*
 * Builds the HTTP requests of sign-in and user look-up and reads their replies through the shared
 * exchange. Each call reads its settings fresh and sends one request. Any status of 400 or above
 * is treated as a failure, and the body is parsed with a size bound before the needed fields are
 * taken. The static helpers hold the parts that need no exchange (form body, user id, look-up
 * target, domain group), and lookup answers the domain's own group without sending a request.
 */
#include "sign_in/login_impl.h"

#include "core/backend_server.h"
#include "core/bounded_json.h"
#include "core/encoding.h"
#include "core/exchange_failures.h"
#include "core/http_exchange.h"
#include "core/log.h"
#include "core/settings.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "local_client/replies.h"
#include "local_client/setting_keys.h"
#include "sign_in/lookup_record.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <stdexcept>

namespace quorvex::agent {

namespace http = boost::beast::http;

namespace {

constexpr const char* kTokenTarget = "/auth/realms/korvel/protocol/openid-connect/token";

// A reply as it may be logged: token values masked.
nlohmann::json withoutTokens(nlohmann::json reply) {
  // Only top-level members of an object are masked, by any key containing "token", such as
  // "access_token"; nested values and non-objects pass unchanged. The reply is taken by value, so
  // the caller's copy keeps its tokens.
  if (reply.is_object()) {
    for (auto& [key, value] : reply.items()) {
      if (key.find("token") != std::string::npos) {
        value = "<redacted>";
      }
    }
  }
  return reply;
}

} // namespace

LoginImpl::LoginImpl(const Settings& settings, HttpExchange& exchange)
    : settings_(settings), exchange_(exchange) {}

std::string LoginImpl::setting(const char* key) const {
  return settings_.requiredText(key);
}

std::string LoginImpl::tokenRequestBody(const std::string& clientId, const std::string& user,
                                        const std::string& password) {
  // The client id goes in as it is. User and password are escaped so that an "&" or "=" in a
  // password cannot end its field.
  return "client_id=" + clientId + "&grant_type=password&username=" + urlEncode(user) +
         "&password=" + urlEncode(password);
}

std::string LoginImpl::userIdOf(const std::string& name, const std::string& domain) {
  // Any "@" counts: "alice" with domain "corp" gives "alice@corp", while "alice@other" stays as it
  // is.
  return name.find('@') == std::string::npos ? name + "@" + domain : name;
}

nlohmann::json LoginImpl::domainGroup(const std::string& domain) {
  AccountRecord group;
  group.domain = domain;
  group.gid = kDomainGid;
  return group.toJson();
}

bool LoginImpl::namesDomainGroup(const LookupRequest& request, const std::string& domain) {
  // A name look-up is matched against the domain's name; any other key is compared with kDomainGid
  // written in decimal.
  return request.key == LookupRequest::Key::Name ? request.value == domain
                                                 : request.value == std::to_string(kDomainGid);
}

std::string LoginImpl::lookupTarget(const LookupRequest& request, const std::string& domain) {
  if (namesDomainGroup(request, domain)) {
    return "";
  }
  if (request.key == LookupRequest::Key::Name) {
    return "/api/v1/users/userId/" + urlEncode(userIdOf(request.value, domain));
  }
  // The uid is appended unescaped, unlike the name path.
  return "/api/v1/users/uid/" + request.value;
}

std::string LoginImpl::keycloak_login(const std::string& user, const std::string& password) {
  const auto host = setting(setting::KeycloakServerIP);
  const auto port = setting(setting::KeycloakServerPort);
  const auto clientId = setting(setting::KeycloakClientID);
  const auto domain = setting(setting::Domain);
  LOG(debug) << "keycloak port : " << port;
  LOG(debug) << "keycloak domain : " << domain;
  LOG(debug) << "keycloak host : " << host;
  LOG(debug) << "keycloak target : " << kTokenTarget;

  auto req = makeRequest(http::verb::post, kTokenTarget, host);
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = tokenRequestBody(clientId, user, password);
  req.prepare_payload();
  const auto response = exchange_.send({host, port, Trust::IdentityServer}, req);
  // The raw body is kept in the failure so the caller can read the server's error, such as its
  // OAuth error member.
  if (response.result_int() >= 400) {
    throw statusFailure(response, response.body());
  }
  const auto reply =
      parseBoundedJsonOrThrow(response.body(), kMaxPeerTextBytes, "the identity server's reply");
  LOG(debug) << "Login Response From Auth Server : " << withoutTokens(reply).dump();
  // at throws the JSON library's error when the member is missing, so a reply without a token
  // fails rather than returning an empty string.
  return reply.at("access_token").get<std::string>();
}

std::pair<std::string, std::string> LoginImpl::backend_login(const std::string& computerId,
                                                             const std::string& identityToken) {
  const auto backend = BackendServer::fromSettings(settings_);
  auto req = makeRequest(http::verb::post, "/api/v1/auth", backend.host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + identityToken);
  req.body() = nlohmann::json{{"computerId", computerId}}.dump();
  req.prepare_payload();
  const auto response = exchange_.send(backend.endpoint(), req);
  if (response.result_int() >= 400) {
    throw statusFailure(response, "backend error : " + response.body());
  }
  const auto reply =
      parseBoundedJsonOrThrow(response.body(), kMaxPeerTextBytes, "the backend's reply");
  LOG(trace) << "Login Response From Backend Server ==>\n" << logExcerpt(withoutTokens(reply));
  // Both tokens must be present; if either is missing, the call throws.
  return {reply.at("access_token").get<std::string>(),
          reply.at("refresh_token").get<std::string>()};
}

bool LoginImpl::logout(const std::string& token) const {
  const auto backend = BackendServer::fromSettings(settings_);
  auto req = makeRequest(http::verb::delete_, "/api/v1/auth/logout", backend.host);
  req.set(http::field::authorization, "Bearer " + token);
  const auto response = exchange_.send(backend.endpoint(), req);
  if (response.result_int() >= 400) {
    throw statusFailure(response);
  }
  // Every failure is thrown, so the result is true whenever the call returns.
  return true;
}

nlohmann::json LoginImpl::lookup(const LookupRequest& request, const std::string& token) {
  const auto backend = BackendServer::fromSettings(settings_);
  const auto domain = setting(setting::Domain);
  const auto target = lookupTarget(request, domain);
  if (target.empty()) {
    return domainGroup(domain);
  }
  auto req = makeRequest(http::verb::get, target, backend.host);
  req.set(http::field::authorization, "Bearer " + token);
  const auto response = exchange_.send(backend.endpoint(), req);
  // 404 is tested before the general status check, so a missing user becomes UserNotFound rather
  // than a status failure.
  if (response.result() == http::status::not_found) {
    throw UserNotFound(reasonText(response));
  }
  if (response.result_int() >= 400) {
    throw statusFailure(response);
  }
  return lookupRecordOf(response.body(), domain);
}

} // namespace quorvex::agent
