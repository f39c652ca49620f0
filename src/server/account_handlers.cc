#include "server/account_handlers.h"

#include "core/bounded_json.h"
#include "core/exchange_failures.h"
#include "core/http_client.h"
#include "core/log.h"
#include "local_client/input_validation.h"
#include "sign_in/login_manager.h"
#include "sign_in/session_manager.h"
#include "sign_in/user_lookup.h"

#include <stdexcept>

namespace quorvex::agent {

nlohmann::json LoginHandler::operator()(const nlohmann::json& msg) {
  try {
    const auto user = stringMember(msg, "username");
    const auto password = stringMember(msg, "password");
    // Refused before the name reaches the log or anything else.
    if (!isValidUserName(user)) {
      throw std::runtime_error("invalid user name");
    }
    LOG(info) << "zeb-agent is logging-in with username: " << user;
    part_.login(user, password);
    LOG(info) << "zeb-agent is logged-in with username: " << user;
    return {{"status", true}};
  } catch (const std::exception& e) {
    const auto text = failureText(e);
    LOG(error) << "LoginHandler failed. Error : " << text;
    return failureReply(text);
  }
}

nlohmann::json LogoutHandler::operator()(const nlohmann::json&) {
  try {
    LOG(info) << "zeb-agent is logging-out";
    part_.logout();
    LOG(info) << "zeb-agent is logged-out";
    return {{"status", true}};
  } catch (const std::exception& e) {
    const auto text = failureText(e);
    LOG(trace) << "LogoutHandler failed. : " << text;
    return failureReply(text);
  }
}

nlohmann::json OpenSessionHandler::operator()(const nlohmann::json&) {
  try {
    LOG(info) << "Opening Session for " << part_.user();
    part_.openSession();
    LOG(info) << "Session Opened for " << part_.user();
    return {{"status", true}};
  } catch (const std::exception&) {
    return {{"status", false}};
  }
}

namespace {

void announceLookup(const nlohmann::json& msg) {
  LOG(info) << "zeb-agent is looking up username or uid";
  LOG(debug) << "Lookup recevied msg: " << msg.dump();
}

} // namespace

// The look-up is announced once it is clear that this call answers it, so that a look-up passed
// on to a worker is not announced twice.
template <typename Find>
std::optional<nlohmann::json> LookupHandler::reply(const nlohmann::json& msg, Find&& find) {
  try {
    const std::optional<nlohmann::json> record = find();
    if (!record) {
      return std::nullopt;
    }
    announceLookup(msg);
    LOG(debug) << "LookupHandler response: \n" << logExcerpt(*record);
    LOG(info) << "zeb-agent finished looking up username or uid";
    return nlohmann::json{{"status", *record}};
  } catch (const std::exception& e) {
    announceLookup(msg);
    const auto text = failureText(e);
    LOG(error) << "LookupHandler failed. : " << text;
    return failureReply(text);
  }
}

nlohmann::json LookupHandler::operator()(const nlohmann::json& msg) {
  return *reply(msg, [this, &msg] { return std::optional(part_.lookup(msg)); });
}

std::optional<nlohmann::json> LookupHandler::answerAtOnce(const nlohmann::json& msg) {
  return reply(msg, [this, &msg] { return part_.lookupAtOnce(msg); });
}

std::optional<std::chrono::milliseconds> LookupHandler::waitForNetwork(const nlohmann::json&) {
  if (!linkUp_()) {
    return std::nullopt;
  }
  // As long as one stage of the backend's exchange may take.
  return httpTimeout(settings_);
}

nlohmann::json LookupHandler::answerWithoutNetwork(const nlohmann::json& msg) {
  return *reply(msg, [this, &msg] { return std::optional(part_.lookupWithoutBackend(msg)); });
}

} // namespace quorvex::agent
