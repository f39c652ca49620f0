#include "server/membership_handlers.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "membership/join_manager.h"

namespace quorvex::agent {

nlohmann::json JoinHandler::operator()(const nlohmann::json& msg) {
  try {
    const auto domain = stringMember(msg, "domain");
    const auto username = stringMember(msg, "username");
    const auto password = stringMember(msg, "password");
    LOG(info) << "zeb-agent is joining to the domain: " << domain << " with username: " << username;
    join_.join(domain, username, password);
    LOG(info) << "zeb-agent is joined to the domain: " << domain;
    return {{"status", true}};
  } catch (const std::exception& e) {
    const auto text = failureText(e);
    LOG(error) << "JoinHandler failed. : " << text;
    return failureReply(text);
  }
}

nlohmann::json DisjoinHandler::operator()(const nlohmann::json&) {
  try {
    LOG(info) << "zeb-agent is disjoining from the domain.";
    join_.disjoin();
    LOG(info) << "zeb-agent is disjoined from the domain.";
    return {{"status", true}};
  } catch (const std::exception& e) {
    const auto text = failureText(e);
    LOG(error) << "DisjoinHandler failed. : " << text;
    return failureReply(text);
  }
}

} // namespace quorvex::agent
