// The requests of the local protocol, one struct per type: its name on the wire, its members,
// its reading from a request's JSON (as the daemon reads it, strictly: each member's type and
// bounds, and the checks on names a request may carry; the first failure is thrown as a
// std::runtime_error whose text is the reply's, or as the JSON library's own error for a member
// of the wrong type) and its writing (what a client sends: compact, keys in byte order).
//
// A request's members beyond its own are ignored, as the daemon always has.
#pragma once

#include "local_client/wiped_on_exit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::agent {

// {"type":"Join","domain":...,"username":...,"password":...}: the domain is checked by the join
// itself, which has other callers.
struct JoinRequest {
  static constexpr std::string_view kType = "Join";
  std::string domain;
  std::string username;
  std::string password;

  ~JoinRequest() { wipe(password); }
  static JoinRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// {"type":"Disjoin"}
struct DisjoinRequest {
  static constexpr std::string_view kType = "Disjoin";
  static DisjoinRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Login","username":...,"password":...}; the user name as a sign-in takes it.
struct LoginRequest {
  static constexpr std::string_view kType = "Login";
  std::string username;
  std::string password;

  ~LoginRequest() { wipe(password); }
  static LoginRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// {"type":"Logout"}
struct LogoutRequest {
  static constexpr std::string_view kType = "Logout";
  static LogoutRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Lookup","name":...} or {"type":"Lookup","uid":"<digits>"}: "name" is read before
// "uid"; a name that is no valid user name is "invalid user name", a uid that is not 32 bits of
// decimal digits "invalid uid".
struct LookupRequest {
  static constexpr std::string_view kType = "Lookup";
  enum class Key { Name, Uid };
  Key key = Key::Name;
  // The name, or the uid in decimal.
  std::string value;

  static LookupRequest byName(std::string name) { return {Key::Name, std::move(name)}; }
  static LookupRequest byUid(std::uint32_t uid) { return {Key::Uid, std::to_string(uid)}; }
  static LookupRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// {"type":"Update"}
struct UpdateRequest {
  static constexpr std::string_view kType = "Update";
  static UpdateRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"ConnectWebsocket"}
struct ConnectWebsocketRequest {
  static constexpr std::string_view kType = "ConnectWebsocket";
  static ConnectWebsocketRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Timer","hrs":h,"mins":m,"secs":s}: each member absent or a whole number from 0 to
// 2^32-1, else "Timer member \"secs\" is not a whole number of 32 bits". Only the members given
// are written.
struct TimerRequest {
  static constexpr std::string_view kType = "Timer";
  std::optional<std::uint32_t> hours;
  std::optional<std::uint32_t> minutes;
  std::optional<std::uint32_t> seconds;

  static TimerRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// {"type":"Install","target":"<package names separated by single spaces>"}: the names are
// checked by the installation, which refuses a target that is no such list.
struct InstallRequest {
  static constexpr std::string_view kType = "Install";
  std::string target;

  static InstallRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// {"type":"OpenSession"}: for the user of the last sign-in.
struct OpenSessionRequest {
  static constexpr std::string_view kType = "OpenSession";
  static OpenSessionRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Status"}
struct StatusRequest {
  static constexpr std::string_view kType = "Status";
  static StatusRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Users"}
struct UsersRequest {
  static constexpr std::string_view kType = "Users";
  static UsersRequest fromJson(const nlohmann::json&) { return {}; }
  nlohmann::json toJson() const;
};

// {"type":"Forget","name":"user@domain"[,"reason":"revoked"]}: a name that is no user name in
// full form is "invalid user name"; without "reason":"revoked" an administrator asked.
struct ForgetRequest {
  static constexpr std::string_view kType = "Forget";
  std::string name;
  bool revoked = false;

  static ForgetRequest fromJson(const nlohmann::json& msg);
  nlohmann::json toJson() const;
};

// The string member `key` of a request. Throws "missing member \"KEY\"" when it is absent, and
// the JSON library's type error when it is not a string.
std::string stringMember(const nlohmann::json& msg, const char* key);

} // namespace quorvex::agent
