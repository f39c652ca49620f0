#include "stand_in_handlers.h"

#include "core/log.h"
#include "fuzz_support.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "local_client/requests.h"
#include "server/request_table.h"
#include "server/service_handlers.h"

#include <iostream>
#include <memory>

namespace zeb_fuzz {

namespace {

using nlohmann::json;
using quorvex::agent::Handler;
using quorvex::agent::Runs;

// What the Install task takes from its request before it would run apt-get; a target that is
// missing or not a string fails the task there.
std::optional<std::vector<std::string>> installNames(const json& msg) {
  // Any exception from stringMember or installTargets, for a missing, non-string or refused
  // target, is recorded as nullopt.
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
        {type_, msg,
         type_ == quorvex::agent::InstallRequest::kType ? installNames(msg) : std::nullopt});
    return standInReply(type_, msg);
  }

  std::optional<json> answerAtOnce(const json& msg) override {
    // Returning nullopt leaves the request unanswered here, so it is recorded only once, by the
    // later call of the handler.
    if (!answeredAtOnce(type_, msg)) {
      return std::nullopt;
    }
    return (*this)(msg);
  }

private:
  std::string type_;
};

} // namespace

quorvex::agent::HandlerMap& registry() {
  // Built on the first call only; every later call returns the same map.
  static quorvex::agent::HandlerMap handlers = [] {
    std::vector<std::unique_ptr<Handler>> standIns;
    for (const auto& row : quorvex::agent::requestTable()) {
      standIns.push_back(std::make_unique<StandIn>(std::string(row.name)));
    }
    return quorvex::agent::HandlerMap(std::move(standIns));
  }();
  return handlers;
}

std::vector<Dispatched>& dispatched() {
  static std::vector<Dispatched> calls;
  return calls;
}

json standInReply(const std::string& type, const json& request) {
  if (type == quorvex::agent::LookupRequest::kType) {
    return {{"status", {{"userId", "stand-in"}, {"asked", request}}}};
  }
  return {{"status", true}, {"handled", request}};
}

bool answeredAtOnce(const std::string& type, const json& request) {
  const auto* row = quorvex::agent::findRequestType(type);
  if (row == nullptr || row->runs == Runs::Workers) {
    return false;
  }
  // Workers types are never answered at once, TaskQueue types always, and any other type only when
  // the request has no "uid".
  return row->runs == Runs::TaskQueue || !request.contains("uid");
}

void initialiseDispatch() {
  static NullBuffer discard;
  // Standard output stays discarded for the rest of the process.
  std::cout.rdbuf(&discard);
  quorvex::agent::setLogging(false, true, "trace");
}

} // namespace zeb_fuzz
