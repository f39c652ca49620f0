#include "server/request_table.h"

#include "link/network_manager.h"
#include "local_client/requests.h"
#include "server/account_handlers.h"
#include "server/cache_handlers.h"
#include "server/daemon_parts.h"
#include "server/membership_handlers.h"
#include "server/service_handlers.h"
#include "server/status_handler.h"
#include "server/task_handlers.h"

namespace quorvex::agent {

namespace {

constexpr bool kRateLimited = true;
constexpr bool kUnlimited = false;

// How each type's failures are told: as its handler has always logged them.
constexpr FailureReport kNotLogged{Severity::error, "", true};
constexpr FailureReport kNotDescribed{Severity::error, "", false};

constexpr FailureReport logged(const char* line, Severity severity = Severity::error) {
  return {severity, line, true};
}

} // namespace

const RequestTable& requestTable() {
  using S = Sender;
  using R = Runs;
  using P = DaemonParts;
  static const RequestTable table = {
      {JoinRequest::kType, S::Root, R::Workers, kUnlimited, logged("JoinHandler failed. : "),
       [](P& p) {
         return handlerOf<JoinRequest>(
             [&join = p.join](const JoinRequest& request) { return joinDomain(join, request); });
       }},
      {DisjoinRequest::kType, S::Root, R::Workers, kUnlimited, logged("DisjoinHandler failed. : "),
       [](P& p) {
         return handlerOf<DisjoinRequest>(
             [&join = p.join](const DisjoinRequest&) { return leaveDomain(join); });
       }},
      {LoginRequest::kType, S::AnyLocalUser, R::Workers, kRateLimited,
       logged("LoginHandler failed. Error : "),
       [](P& p) {
         return handlerOf<LoginRequest>(
             [&login = p.login](const LoginRequest& request) { return signIn(login, request); });
       }},
      {LogoutRequest::kType, S::Root, R::Workers, kUnlimited,
       logged("LogoutHandler failed. : ", Severity::trace),
       [](P& p) {
         return handlerOf<LogoutRequest>(
             [&sessions = p.sessions](const LogoutRequest&) { return signOut(sessions); });
       }},
      {LookupRequest::kType, S::AnyLocalUser, R::LookupLane, kUnlimited, kNotLogged,
       [](P& p) -> std::unique_ptr<Handler> {
         return std::make_unique<LookupHandler>(
             p.lookups, [&network = p.network] { return network.getServerConnected(); },
             p.settings);
       }},
      {UpdateRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       [](P& p) {
         return taskHandler(
             "Update", p.tasks, [](const nlohmann::json&) { runUpdate(); }, true);
       }},
      {ConnectWebsocketRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       [](P& p) {
         return taskHandler("ConnectWebsocket", p.tasks,
                            [&network = p.network](const nlohmann::json&) { network.connect(); });
       }},
      {TimerRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       [](P& p) {
         return taskHandler("Timer", p.tasks, [&tasks = p.tasks](const nlohmann::json& msg) {
           runTimer(msg, tasks);
         });
       }},
      {InstallRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       [](P& p) {
         return taskHandler(
             "Install", p.tasks,
             [](const nlohmann::json& msg) { runInstall(InstallRequest::fromJson(msg)); }, true);
       }},
      {OpenSessionRequest::kType, S::Root, R::Workers, kUnlimited, kNotDescribed,
       [](P& p) {
         return handlerOf<OpenSessionRequest>(
             [&sessions = p.sessions](const OpenSessionRequest&) { return openSession(sessions); });
       }},
      {StatusRequest::kType, S::Root, R::Workers, kUnlimited, logged("StatusHandler failed. : "),
       [](P& p) {
         return handlerOf<StatusRequest>([&p](const StatusRequest&) { return agentStatus(p); });
       }},
      {UsersRequest::kType, S::Root, R::Workers, kUnlimited, logged("UsersHandler failed. : "),
       [](P& p) {
         return handlerOf<UsersRequest>(
             [&users = p.users, &settings = p.settings](const UsersRequest&) {
               return listUsers(users, settings);
             });
       }},
      {ForgetRequest::kType, S::Root, R::Workers, kUnlimited, logged("ForgetHandler failed. : "),
       [](P& p) {
         return handlerOf<ForgetRequest>([&login = p.login](const ForgetRequest& request) {
           return forgetUser(login, request);
         });
       }},
  };
  return table;
}

const RequestType* findRequestType(std::string_view name) {
  for (const auto& type : requestTable()) {
    if (type.name == name) {
      return &type;
    }
  }
  return nullptr;
}

std::size_t rowIndex(const RequestType& row) {
  return static_cast<std::size_t>(&row - requestTable().data());
}

} // namespace quorvex::agent
