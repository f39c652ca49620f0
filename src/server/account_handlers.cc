/*
 * Carries out the account requests. Sign-in, sign-out and session opening each log around one call
 * to their manager. LookupHandler answers look-ups through a shared reply template, and its
 * callers differ only in which UserLookup call finds the record.
 */
#include "server/account_handlers.h"

#include "core/bounded_json.h"
#include "core/exchange_failures.h"
#include "core/http_client.h"
#include "core/log.h"
#include "sign_in/login_manager.h"
#include "sign_in/session_manager.h"
#include "sign_in/user_lookup.h"

namespace quorvex::agent {

Verdict signIn(LoginManager& login, const LoginRequest& request) {
  LOG(info) << "zeb-agent is logging-in with username: " << request.username;
  // If login throws, the second log line and the success verdict are skipped and the exception
  // reaches the caller.
  login.login(request.username, request.password);
  LOG(info) << "zeb-agent is logged-in with username: " << request.username;
  return Verdict::success();
}

Verdict signOut(SessionManager& sessions) {
  LOG(info) << "zeb-agent is logging-out";
  sessions.logout();
  LOG(info) << "zeb-agent is logged-out";
  return Verdict::success();
}

Verdict openSession(SessionManager& sessions) {
  LOG(info) << "Opening Session for " << sessions.user();
  sessions.openSession();
  LOG(info) << "Session Opened for " << sessions.user();
  return Verdict::success();
}

namespace {

void announceLookup(const nlohmann::json& msg) {
  LOG(info) << "zeb-agent is looking up username or uid";
  LOG(debug) << "Lookup recevied msg: " << msg.dump();
}

} // namespace

template <typename Find>
std::optional<nlohmann::json> LookupHandler::reply(const nlohmann::json& msg, Find&& find) {
  try {
    // A found record, or a failure, announces the look-up here; nullopt returns without
    // announcing, so only the call that finally answers announces it.
    const std::optional<nlohmann::json> record = find(LookupRequest::fromJson(msg));
    if (!record) {
      return std::nullopt;
    }
    announceLookup(msg);
    LOG(debug) << "LookupHandler response: \n" << logExcerpt(*record);
    LOG(info) << "zeb-agent finished looking up username or uid";
    return LookupReply{*record}.toJson();
  } catch (const std::exception& e) {
    announceLookup(msg);
    const auto text = failureText(e);
    LOG(error) << "LookupHandler failed. : " << text;
    return Verdict::failure(text).toJson();
  }
}

nlohmann::json LookupHandler::operator()(const nlohmann::json& msg) {
  // The record is wrapped in an optional, so reply never returns nullopt here and the dereference
  // holds.
  return *reply(msg, [this](const LookupRequest& request) {
    return std::optional(lookups_.lookup(request));
  });
}

std::optional<nlohmann::json> LookupHandler::answerAtOnce(const nlohmann::json& msg) {
  return reply(msg,
               [this](const LookupRequest& request) { return lookups_.lookupAtOnce(request); });
}

std::optional<std::chrono::milliseconds> LookupHandler::waitForNetwork(const nlohmann::json&) {
  // With the link down this returns nullopt, so there is no wait and the look-up is answered at
  // once without the backend.
  if (!linkUp_()) {
    return std::nullopt;
  }
  // As long as one stage of the backend's exchange may take.
  return httpTimeout(settings_);
}

nlohmann::json LookupHandler::answerWithoutNetwork(const nlohmann::json& msg) {
  return *reply(msg, [this](const LookupRequest& request) {
    return std::optional(lookups_.lookupWithoutBackend(request));
  });
}

} // namespace quorvex::agent
