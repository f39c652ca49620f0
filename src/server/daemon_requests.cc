// The rows of the daemon's request table: each type's sender, lane, rate limit, how its failures
// are told and the handler it makes from the daemon's parts. A new request type is one row here
// (and its request in local_client/requests.h).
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

using P = DaemonParts;

// The handler of a type whose requests are read into Request and answered by work(parts,
// request).
template <typename Request, auto work> std::unique_ptr<Handler> typed(P& parts) {
  return handlerOf<Request>([&parts](const Request& request) { return work(parts, request); });
}

// A background request's handler: the task named, queued with the request's JSON, read there.
template <const char* name, void (*task)(P&, const nlohmann::json&), bool returned = false>
std::unique_ptr<Handler> queued(P& parts) {
  return taskHandler(
      name, parts.tasks, [&parts](const nlohmann::json& msg) { task(parts, msg); }, returned);
}

// Each type's work, with the parts it uses.
Verdict join(P& p, const JoinRequest& request) {
  return joinDomain(p.join, request);
}
Verdict leave(P& p, const DisjoinRequest&) {
  return leaveDomain(p.join);
}
Verdict login(P& p, const LoginRequest& request) {
  return signIn(p.login, request);
}
Verdict logout(P& p, const LogoutRequest&) {
  return signOut(p.sessions);
}
Verdict session(P& p, const OpenSessionRequest&) {
  return openSession(p.sessions);
}
StatusReply status(P& p, const StatusRequest&) {
  return agentStatus(p);
}
UsersReply users(P& p, const UsersRequest&) {
  return listUsers(p.users, p.settings);
}
Verdict forget(P& p, const ForgetRequest& request) {
  return forgetUser(p.login, request);
}
std::unique_ptr<Handler> lookup(P& p) {
  return std::make_unique<LookupHandler>(
      p.lookups, [&network = p.network] { return network.getServerConnected(); }, p.settings);
}
void update(P&, const nlohmann::json&) {
  runUpdate();
}
void connect(P& p, const nlohmann::json&) {
  p.network.connect();
}
void timer(P& p, const nlohmann::json& msg) {
  runTimer(msg, p.tasks);
}
void install(P&, const nlohmann::json& msg) {
  runInstall(InstallRequest::fromJson(msg));
}

// The tasks' names in their log lines.
constexpr char kUpdate[] = "Update";
constexpr char kConnectWebsocket[] = "ConnectWebsocket";
constexpr char kTimer[] = "Timer";
constexpr char kInstall[] = "Install";

} // namespace

const RequestTable& requestTable() {
  using S = Sender;
  using R = Runs;
  static const RequestTable table = {
      {JoinRequest::kType, S::Root, R::Workers, kUnlimited, logged("JoinHandler failed. : "),
       &typed<JoinRequest, join>},
      {DisjoinRequest::kType, S::Root, R::Workers, kUnlimited, logged("DisjoinHandler failed. : "),
       &typed<DisjoinRequest, leave>},
      {LoginRequest::kType, S::AnyLocalUser, R::Workers, kRateLimited,
       logged("LoginHandler failed. Error : "), &typed<LoginRequest, login>},
      {LogoutRequest::kType, S::Root, R::Workers, kUnlimited,
       logged("LogoutHandler failed. : ", Severity::trace), &typed<LogoutRequest, logout>},
      {LookupRequest::kType, S::AnyLocalUser, R::LookupLane, kUnlimited, kNotLogged, &lookup},
      {UpdateRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       &queued<kUpdate, update, true>},
      {ConnectWebsocketRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       &queued<kConnectWebsocket, connect>},
      {TimerRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged, &queued<kTimer, timer>},
      {InstallRequest::kType, S::Root, R::TaskQueue, kUnlimited, kNotLogged,
       &queued<kInstall, install, true>},
      {OpenSessionRequest::kType, S::Root, R::Workers, kUnlimited, kNotDescribed,
       &typed<OpenSessionRequest, session>},
      {StatusRequest::kType, S::Root, R::Workers, kUnlimited, logged("StatusHandler failed. : "),
       &typed<StatusRequest, status>},
      {UsersRequest::kType, S::Root, R::Workers, kUnlimited, logged("UsersHandler failed. : "),
       &typed<UsersRequest, users>},
      {ForgetRequest::kType, S::Root, R::Workers, kUnlimited, logged("ForgetHandler failed. : "),
       &typed<ForgetRequest, forget>},
  };
  return table;
}

} // namespace quorvex::agent
