/*
 * Builds and reads the local protocol's requests as nlohmann JSON objects. Each toJson starts from
 * ofType, an object holding only "type", and then adds the request's own members. The readers
 * raise std::runtime_error when a member they need is missing or out of range; stringMember raises
 * the JSON library's type error when the member is not a string. The login, look-up and forget
 * names and the look-up uid go through the checks of input_validation.h inside fromJson, so a
 * request that comes out of reading has already passed them.
 */
#include "local_client/requests.h"

#include "local_client/input_validation.h"

#include <limits>
#include <stdexcept>

namespace quorvex::agent {

namespace {

nlohmann::json ofType(std::string_view type) {
  nlohmann::json request = nlohmann::json::object();
  request["type"] = std::string(type);
  return request;
}

// A member that must be a string for the check to pass: any other value fails it as an empty
// text does.
std::string textOrEmpty(const nlohmann::json& member) {
  return member.is_string() ? member.get<std::string>() : std::string();
}

// A duration member of a Timer.
std::optional<std::uint32_t> duration(const nlohmann::json& msg, const char* key) {
  // A missing duration is unset, not zero, and toJson leaves it out again.
  const auto it = msg.find(key);
  if (it == msg.end()) {
    return std::nullopt;
  }
  // Floats, negative values and values above 4294967295 are refused: "mins":90 gives 90, while
  // "mins":1.5 or "mins":-1 throws.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error(std::string("Timer member \"") + key +
                             "\" is not a whole number of 32 bits");
  }
  return it->get<std::uint32_t>();
}

} // namespace

std::string stringMember(const nlohmann::json& msg, const char* key) {
  const auto it = msg.find(key);
  if (it == msg.end()) {
    // A missing member raises runtime_error naming the key; a member that is present but is not a
    // string raises the JSON library's type error from get.
    throw std::runtime_error(std::string("missing member \"") + key + "\"");
  }
  return it->get<std::string>();
}

JoinRequest JoinRequest::fromJson(const nlohmann::json& msg) {
  JoinRequest request;
  request.domain = stringMember(msg, "domain");
  request.username = stringMember(msg, "username");
  request.password = stringMember(msg, "password");
  return request;
}

nlohmann::json JoinRequest::toJson() const {
  auto request = ofType(kType);
  request["domain"] = domain;
  request["username"] = username;
  request["password"] = password;
  return request;
}

nlohmann::json DisjoinRequest::toJson() const {
  return ofType(kType);
}

LoginRequest LoginRequest::fromJson(const nlohmann::json& msg) {
  LoginRequest request;
  request.username = stringMember(msg, "username");
  request.password = stringMember(msg, "password");
  // Refused before the name reaches the log or anything else.
  if (!isValidUserName(request.username)) {
    throw std::runtime_error("invalid user name");
  }
  return request;
}

nlohmann::json LoginRequest::toJson() const {
  auto request = ofType(kType);
  request["username"] = username;
  request["password"] = password;
  return request;
}

nlohmann::json LogoutRequest::toJson() const {
  return ofType(kType);
}

// Checked before anything: the name or uid must not be able to change a request target.
LookupRequest LookupRequest::fromJson(const nlohmann::json& msg) {
  // When both "name" and "uid" are present, only "name" is read.
  if (msg.contains("name")) {
    auto name = textOrEmpty(msg["name"]);
    if (!isValidUserName(name)) {
      throw std::runtime_error("invalid user name");
    }
    return byName(std::move(name));
  }
  if (msg.contains("uid")) {
    auto uid = textOrEmpty(msg["uid"]);
    if (!isValidUid(uid)) {
      throw std::runtime_error("invalid uid");
    }
    // The uid is kept as its decimal text, as received, and toJson writes it back under "uid".
    return {Key::Uid, std::move(uid)};
  }
  throw std::runtime_error("a look-up needs \"name\" or \"uid\"");
}

nlohmann::json LookupRequest::toJson() const {
  auto request = ofType(kType);
  request[key == Key::Name ? "name" : "uid"] = value;
  return request;
}

nlohmann::json UpdateRequest::toJson() const {
  return ofType(kType);
}

nlohmann::json ConnectWebsocketRequest::toJson() const {
  return ofType(kType);
}

TimerRequest TimerRequest::fromJson(const nlohmann::json& msg) {
  TimerRequest request;
  request.hours = duration(msg, "hrs");
  request.minutes = duration(msg, "mins");
  request.seconds = duration(msg, "secs");
  return request;
}

nlohmann::json TimerRequest::toJson() const {
  auto request = ofType(kType);
  // Only the durations that are set are written, so reading the result back gives the same unset
  // members.
  for (const auto& [key, value] :
       {std::pair{"hrs", hours}, std::pair{"mins", minutes}, std::pair{"secs", seconds}}) {
    if (value) {
      request[key] = *value;
    }
  }
  return request;
}

InstallRequest InstallRequest::fromJson(const nlohmann::json& msg) {
  return {stringMember(msg, "target")};
}

nlohmann::json InstallRequest::toJson() const {
  auto request = ofType(kType);
  request["target"] = target;
  return request;
}

nlohmann::json OpenSessionRequest::toJson() const {
  return ofType(kType);
}

nlohmann::json StatusRequest::toJson() const {
  return ofType(kType);
}

nlohmann::json UsersRequest::toJson() const {
  return ofType(kType);
}

ForgetRequest ForgetRequest::fromJson(const nlohmann::json& msg) {
  ForgetRequest request;
  request.name = stringMember(msg, "name");
  // Refused before the name reaches the log, the store or a command.
  if (!isValidQualifiedUserName(request.name)) {
    throw std::runtime_error("invalid user name");
  }
  const auto reason = msg.find("reason");
  // revoked is set only when "reason" is exactly the string "revoked"; a missing reason, another
  // text or a value that is not a string leaves it false.
  request.revoked = reason != msg.end() && *reason == "revoked";
  return request;
}

nlohmann::json ForgetRequest::toJson() const {
  auto request = ofType(kType);
  request["name"] = name;
  if (revoked) {
    // Written only when revoked, to match how fromJson reads a missing reason.
    request["reason"] = "revoked";
  }
  return request;
}

} // namespace quorvex::agent
