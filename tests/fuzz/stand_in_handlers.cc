#include "stand_in_handlers.h"

#include "fuzz_support.h"

#include "local_client/input_validation.h"
#include "core/log.h"
#include "local_client/protocol.h"
#include "server/service_handlers.h"

#include <iostream>

namespace zeb_fuzz {

namespace {

using nlohmann::json;
using quorvex::agent::Handler;
namespace request_type = quorvex::agent::request_type;

// The daemon's request types and which of them only root may send, as the daemon has them.
constexpr std::pair<std::string_view, bool> kRequestTypes[] = {
    {request_type::Join, true},
    {request_type::Disjoin, true},
    {request_type::Login, false},
    {request_type::Logout, true},
    {request_type::Lookup, false},
    {request_type::Update, true},
    {request_type::ConnectWebsocket, true},
    {request_type::Timer, true},
    {request_type::Install, true},
    {request_type::OpenSession, true},
    {request_type::Status, true},
    {request_type::Users, true},
    {request_type::Forget, true}};

// The types whose handlers wait on the network or a command: never answered at once. A look-up
// by uid stands for one the cache cannot answer.
bool blocking(const std::string& type, const json& request) {
  for (const auto name : {request_type::Join, request_type::Disjoin, request_type::Login,
                          request_type::Logout, request_type::OpenSession, request_type::Status,
                          request_type::Users, request_type::Forget}) {
    if (type == name) {
      return true;
    }
  }
  return type == request_type::Lookup && request.contains("uid");
}

// What the Install task takes from its request before it would run apt-get; a target that is
// missing or not a string fails the task there.
std::optional<std::vector<std::string>> installNames(const json& msg) {
  try {
    return quorvex::agent::installTargets(quorvex::agent::stringMember(msg, "target"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class StandIn : public Handler {
public:
  explicit StandIn(std::string type) : type_(std::move(type)) {}

  json operator()(const json& msg) override {
    dispatched().push_back(
        {type_, msg, type_ == request_type::Install ? installNames(msg) : std::nullopt});
    return standInReply(type_, msg);
  }

  std::optional<json> answerAtOnce(const json& msg) override {
    if (!answeredAtOnce(type_, msg)) {
      return std::nullopt;
    }
    return (*this)(msg);
  }

private:
  std::string type_;
};

} // namespace

bool isRequestType(const std::string& type) {
  for (const auto& entry : kRequestTypes) {
    if (type == entry.first) {
      return true;
    }
  }
  return false;
}

std::vector<Dispatched>& dispatched() {
  static std::vector<Dispatched> calls;
  return calls;
}

json standInReply(const std::string& type, const json& request) {
  if (type == request_type::Lookup) {
    return {{"status", {{"userId", "stand-in"}, {"asked", request}}}};
  }
  return {{"status", true}, {"handled", request}};
}

bool answeredAtOnce(const std::string& type, const json& request) {
  return !blocking(type, request);
}

void initialiseDispatch() {
  static NullBuffer discard;
  std::cout.rdbuf(&discard);
  quorvex::agent::setLogging(false, true, "trace");
}

} // namespace zeb_fuzz

namespace quorvex::agent {

// The request table of the fuzz targets: stand-ins in place of the daemon's handlers.
const RequestTable& requestTable() {
  static const RequestTable table = [] {
    RequestTable types;
    for (const auto& [name, rootOnly] : zeb_fuzz::kRequestTypes) {
      types.push_back(
          {name, rootOnly, [name = name] { return new zeb_fuzz::StandIn(std::string(name)); }});
    }
    return types;
  }();
  return table;
}

} // namespace quorvex::agent
