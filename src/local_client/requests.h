// The requests of the local protocol, built beside their names: what the modules and zebctl send,
// and what the daemon's parts dispatch to one another (a join's link attempt, the link's wait
// before the next attempt, the backend's commands, the repeat of an offline sign-in).
#pragma once

#include "local_client/protocol.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorvex::agent::request {

inline nlohmann::json ofType(std::string_view type) {
  nlohmann::json request = nlohmann::json::object();
  request["type"] = std::string(type);
  return request;
}

inline nlohmann::json join(const std::string& domain, const std::string& username,
                           const std::string& password) {
  auto request = ofType(request_type::Join);
  request["domain"] = domain;
  request["username"] = username;
  request["password"] = password;
  return request;
}

inline nlohmann::json disjoin() {
  return ofType(request_type::Disjoin);
}

inline nlohmann::json login(const std::string& username, const std::string& password) {
  auto request = ofType(request_type::Login);
  request["username"] = username;
  request["password"] = password;
  return request;
}

inline nlohmann::json connectWebsocket() {
  return ofType(request_type::ConnectWebsocket);
}

inline nlohmann::json timer(unsigned seconds) {
  auto request = ofType(request_type::Timer);
  request["secs"] = seconds;
  return request;
}

inline nlohmann::json update() {
  return ofType(request_type::Update);
}

inline nlohmann::json install(const std::string& target) {
  auto request = ofType(request_type::Install);
  request["target"] = target;
  return request;
}

// Forget of a user; `revoked` when the backend revoked the user rather than an administrator.
inline nlohmann::json forget(const std::string& userId, bool revoked) {
  auto request = ofType(request_type::Forget);
  request["name"] = userId;
  if (revoked) {
    request["reason"] = std::string(forget_reason::Revoked);
  }
  return request;
}

} // namespace quorvex::agent::request
