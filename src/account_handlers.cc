/*
 * Turns each account request into a call on the LoginManager singleton and a JSON reply. Success
 * is {"status":true}, and Lookup puts its record under "status". A thrown exception becomes
 * failureReply with the exception's text, except for OpenSession, which answers a bare
 * {"status":false}. Login checks the user name before that name is logged or passed on.
 */
#include "account_handlers.h"

#include "input_validation.h"
#include "log.h"
#include "login_manager.h"

#include <stdexcept>

namespace quorvex::agent {

nlohmann::json LoginHandler::operator()(const nlohmann::json& msg) {
  try {
    const auto user = stringMember(msg, "username");
    // The password is never logged; only the user name appears in the log lines below.
    const auto password = stringMember(msg, "password");
    // Refused before the name reaches the log or anything else.
    if (!isValidUserName(user)) {
      throw std::runtime_error("invalid user name");
    }
    LOG(info) << "zeb-agent is logging-in with username: " << user;
    // Any exception from the sign-in lands in the catch below and reaches the caller as a failure
    // reply with its text.
    LoginManager::getInstance().login(user, password);
    LOG(info) << "zeb-agent is logged-in with username: " << user;
    return {{"status", true}};
  } catch (const std::exception& e) {
    LOG(error) << "LoginHandler failed. Error : " << e.what();
    return failureReply(e.what());
  }
}

nlohmann::json LogoutHandler::operator()(const nlohmann::json&) {
  try {
    LOG(info) << "zeb-agent is logging-out";
    LoginManager::getInstance().logout();
    LOG(info) << "zeb-agent is logged-out";
    return {{"status", true}};
  } catch (const std::exception& e) {
    LOG(trace) << "LogoutHandler failed. : " << e.what();
    return failureReply(e.what());
  }
}

nlohmann::json OpenSessionHandler::operator()(const nlohmann::json&) {
  try {
    auto& manager = LoginManager::getInstance();
    LOG(info) << "Opening Session for " << manager.getUser();
    manager.openSession();
    LOG(info) << "Session Opened for " << manager.getUser();
    return {{"status", true}};
  } catch (const std::exception&) {
    return {{"status", false}};
  }
}

nlohmann::json LookupHandler::operator()(const nlohmann::json& msg) {
  try {
    LOG(info) << "zeb-agent is looking up username or uid";
    LOG(debug) << "Lookup recevied msg: " << msg.dump();
    // The whole message goes to lookup, so a "name" or a "uid" member is read there. The record
    // comes back under "status", which zebctl's isSuccess counts as a success because it is an
    // object.
    const auto record = LoginManager::getInstance().lookup(msg);
    LOG(debug) << "LookupHandler response: \n" << record.dump(2);
    LOG(info) << "zeb-agent finished looking up username or uid";
    return {{"status", record}};
  } catch (const std::exception& e) {
    LOG(error) << "LookupHandler failed. : " << e.what();
    return failureReply(e.what());
  }
}

} // namespace quorvex::agent
