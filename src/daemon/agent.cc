#include "daemon/agent.h"

#include "core/agent_database.h"
#include "core/agent_database_store.h"
#include "core/backend_server.h"
#include "core/catch_up.h"
#include "core/context.h"
#include "core/daemon_signals.h"
#include "core/health.h"
#include "core/io_context.h"
#include "core/log.h"
#include "core/logging_setup.h"
#include "core/metrics_file.h"
#include "core/metrics_text.h"
#include "core/network_exchange.h"
#include "core/retrying_store.h"
#include "core/service_notifier.h"
#include "core/store_health.h"
#include "core/task_queue.h"
#include "core/tls_client_context.h"
#include "core/wall_clock.h"
#include "daemon/orderly_stop.h"
#include "link/network_manager.h"
#include "link/policy_manager.h"
#include "local_client/protocol.h"
#include "local_client/setting_keys.h"
#include "local_client/version.h"
#include "membership/host_configuration.h"
#include "membership/join_manager.h"
#include "server/account_handlers.h"
#include "server/cache_handlers.h"
#include "server/daemon_parts.h"
#include "server/lookup_timing.h"
#include "server/membership_handlers.h"
#include "server/request_table.h"
#include "server/service.h"
#include "server/service_handlers.h"
#include "server/socket_activation.h"
#include "server/task_handlers.h"
#include "sign_in/login_impl.h"
#include "sign_in/login_manager.h"
#include "sign_in/session_manager.h"
#include "sign_in/sssd_expiry.h"
#include "sign_in/user_lookup.h"
#include "sign_in/user_store.h"

#include <boost/system/system_error.hpp>
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvex::agent {

namespace {

// The request server's listeners; a failure on the port comes out as its own
// std::runtime_error naming it, one on the socket names the socket.
InheritedListeners openRequestListeners(IOContext& requestThread, InheritedListeners inherited) {
  try {
    return openListeners(requestThread, static_cast<short>(BOOST_SERVICE_PORT), inherited);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(BOOST_SERVICE_PORT) +
                             ": " + e.code().message());
  }
}

// The names the stop gives the parts it waits for.
constexpr const char* kRequestWorkers = "the request workers";
constexpr const char* kLookupLane = "the look-up lane";
constexpr const char* kTaskQueue = "the task queue";
constexpr const char* kVerifierQueue = "the verifier queue";
constexpr const char* kFailedWrites = "the store's failed writes";

// Every part of the running daemon, made once and kept until the daemon stops. Members are made
// in start-up order; a part is handed references to the parts made before it, and reaches those
// made after it only through the small callbacks it is given, which nothing calls before
// start-up has made them. They are destroyed in the reverse order (tearDown).
struct Daemon {
  Daemon(AgentContext& configuration, IOContext& requests)
      : context(configuration), requestThread(requests) {}
  ~Daemon() { tearDown(nullptr); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The store, the sign-in and the membership: read from the store here, once.
  void makeManagers() {
    makeSignIn();
    makeMembership();
  }

  // What could not be written is written again by itself; what users the agent keeps, who is
  // signed in, the sign-in and the look-ups.
  void makeSignIn() {
    catchUp.add({[this] { return store->writeKept(); }, [this] { return store->pending(); }});
    catchUp.add({[this] { return context.writePending(); },
                 [this] {
                   return context.savePending() ? std::vector<std::string>{"configuration"}
                                                : std::vector<std::string>{};
                 }});
    users = std::make_unique<UserStore>(*store, context);
    sessions = std::make_unique<SessionManager>(SessionManager::Dependencies{
        context,
        exchanges,
        *store,
        [this](const std::string& user) { context.setUser(user); },
        [this](const std::string& userId) { return lookups->uidOf(userId); },
    });
    login = std::make_unique<LoginManager>(LoginManager::Dependencies{
        context,
        exchanges,
        *users,
        *sessions,
        [this] { return network->getServerConnected(); },
        [this] { return join->getJoinToken(); },
        [this](const LoginRequest& request) {
          carryOut(rowOf<LoginRequest>(), [&] { return signIn(*login, request); });
        },
        [this](const std::string& userId) { sssdExpiry.expire(userId); },
        {},
        {},
        [this](SignInOutcome outcome) { health.signedIn(outcome); },
    });
    lookups = std::make_unique<UserLookup>(UserLookup::Dependencies{
        context,
        exchanges,
        *users,
        [this] { return join->getJoinToken(); },
        &UserLookup::localUids,
        [this] { return network->getServerConnected(); },
        [this](const std::string& userId) {
          login->forget(userId, ForgetReason::NotFoundAtBackend);
        },
        [this](const std::string& userId) { sssdExpiry.expire(userId); },
        &secondsSinceEpoch,
        [this](LookupSource source) { health.lookupAnswered(source); },
    });
  }

  void makeMembership() {
    join = std::make_unique<JoinManager>(JoinManager::Dependencies{
        context,
        [this](const std::string& key, const nlohmann::json& value) {
          context.setSetting(key, value);
        },
        [this](const std::string& key, const nlohmann::json& value) {
          try {
            context.setSettingEventually(key, value);
          } catch (...) {
            writeFailed();
            throw;
          }
        },
        exchange,
        *store,
        HostConfiguration(),
        [this](DocumentChanges membership) {
          membership.push_back(sessions->leave());
          return users->forgetAll(std::move(membership));
        },
        [this] { queueTask(tasks, "ConnectWebsocket", [this] { network->connect(); }); },
        [this](const JoinRequest& request) {
          carryOut(rowOf<JoinRequest>(), [&] { return joinDomain(*join, request); });
        },
        [this] { return context.getMachineId(); },
    });
  }

  // The link to the backend, the commands it pushes and the registry of request handlers.
  void makeLinkAndRegistry() {
    network = std::make_unique<NetworkManager>(NetworkManager::Dependencies{
        context,
        requestThread,
        tasks.context(),
        backendTrust,
        [this] { return join->getJoinToken(); },
        [this] { return context.getUser(); },
        [this] { login->onNetworkConnected(); },
        [this](const std::string& text) {
          if (!policy->applyPushedMessage(text)) {
            health.pushed(PushedKind::Other);
          }
        },
        context.getMachineId(),
        [this](bool up) { health.linkChanged(up); },
    });
    policy = std::make_unique<PolicyManager>([this](const PushedCommand& command) {
      health.pushed(PolicyManager::kindOf(command));
      std::visit(*this, command);
    });
    parts = std::make_unique<DaemonParts>(DaemonParts{context, tasks, *join, *login, *sessions,
                                                      *lookups, *users, *network, storeHealth,
                                                      catchUp, health});
    registry = std::make_unique<HandlerMap>(*parts);
  }

  // The backend's commands, carried out as their requests' handlers would (on the task queue,
  // where pushed messages are handled).
  void operator()(const DisjoinRequest&) {
    carryOut(rowOf<DisjoinRequest>(), [this] { return leaveDomain(*join); });
  }
  void operator()(const UpdateRequest&) { queueTask(tasks, "Update", &runUpdate); }
  void operator()(const InstallRequest& request) {
    queueTask(tasks, "Install", [request] { runInstall(request); });
  }
  void operator()(const ForgetRequest& request) {
    carryOut(rowOf<ForgetRequest>(), [&] { return forgetUser(*login, request); });
  }

  // The request server, on the listeners opened before the parts were made.
  void makeServer(const InheritedListeners& listeners) {
    server = std::make_unique<Service<BoostServiceImpl>>(requestThread, *registry, lookups->lane(),
                                                         static_cast<short>(BOOST_SERVICE_PORT),
                                                         listeners);
    server->observeReplies(lookupTiming(health));
  }

  // The metrics file for the node exporter, written on a thread of its own.
  void makeMetrics() {
    metrics = std::make_unique<MetricsFile>(MetricsFile::configuredPath(context), [this] {
      return metricsText(health.report(), join->isJoined(), agentVersion());
    });
  }

  // A write of the store or the configuration failed: it is made again later.
  void writeFailed() {
    catchUp.failed();
    health.storeWriteFailed();
  }

  // What the stop waits for. The threads that work for requests already taken, and that use the
  // parts made after their own, finish their work in hand and end before anything is destroyed;
  // each step can be run again and then does nothing.
  OrderlyStop::Plan stopPlan() {
    return {[this] { server->stopAccepting(); },
            {{kRequestWorkers,
              [this] {
                if (server) {
                  server->finishWorkers();
                }
              }},
             {kLookupLane,
              [this] {
                if (lookups) {
                  lookups->lane().stop();
                }
              }},
             {kTaskQueue, [this] { tasks.stop(); }}},
            {kVerifierQueue}};
  }

  // The stop's end, once the request server's thread has left its loop: nothing runs there any
  // more, so the link's transports and the connections it drove are left as they are. The
  // threads that use other parts end first (already done after a stop); then the parts go in the
  // reverse order of their making, each ending its own threads. `deadline` (none at a failed
  // start) learns of the steps.
  void tearDown(StopDeadline* deadline) {
    if (tornDown) {
      return;
    }
    tornDown = true;
    metrics.reset();
    const auto plan = stopPlan();
    for (const auto& step : plan.finishing) {
      step.run();
    }
    server.reset();
    registry.reset();
    parts.reset();
    policy.reset();
    network.reset();
    join.reset();
    lookups.reset();
    // The verifiers of the sign-ins already answered are made and stored before it goes.
    login.reset();
    if (deadline != nullptr) {
      deadline->end(kVerifierQueue);
      deadline->begin(kFailedWrites);
    }
    finishPendingWrites();
    if (deadline != nullptr) {
      deadline->end(kFailedWrites);
    }
    sessions.reset();
    users.reset();
  }

  // What could not be written is tried once more, after the last change was made; what still
  // fails is said, and stays for the next start to find as it was.
  void finishPendingWrites() {
    if (!catchUp.retryNow()) {
      std::string left;
      for (const auto& name : catchUp.pending()) {
        left += (left.empty() ? "" : ", ") + name;
      }
      LOG(error) << "zeb-agent stopping with what could not be written: " << left;
    }
  }

  AgentContext& context;
  // The request server's thread: it accepts, reads and writes every local request, and drives
  // the link's connection.
  IOContext& requestThread;
  TlsClientContext identityTrust{context, setting::KeycloakCAFile};
  TlsClientContext backendTrust{context, setting::BackendCAFile};
  NetworkExchange exchange{context, identityTrust, backendTrust};
  // Background tasks and the handling of pushed messages, one after the other.
  TaskQueue tasks;
  AgentDatabaseStore database;
  StoreHealth storeHealth;
  // What the daemon counts about its own work; the parts are handed callbacks that end here.
  Health health{secondsSinceEpoch(),
                [this] { return static_cast<std::uint64_t>(catchUp.pending().size()); }};
  // A write that fails is kept and made again with the next one, or by the catch-up.
  std::unique_ptr<RetryingStore> store = std::make_unique<RetryingStore>(
      database, storeHealth, &secondsSinceEpoch, [this] { writeFailed(); });
  // Writes that failed are made again by themselves. After the store: its thread ends before the
  // store goes.
  CatchUp catchUp;
  // The exchanges of sign-in and look-ups with the identity server and the backend.
  LoginImpl exchanges{context, exchange};
  // sssd forgets the users the agent forgot, on a thread of its own.
  SssdExpiry sssdExpiry;
  std::unique_ptr<UserStore> users;
  std::unique_ptr<SessionManager> sessions;
  std::unique_ptr<LoginManager> login;
  std::unique_ptr<UserLookup> lookups;
  std::unique_ptr<JoinManager> join;
  std::unique_ptr<NetworkManager> network;
  std::unique_ptr<PolicyManager> policy;
  std::unique_ptr<DaemonParts> parts;
  std::unique_ptr<HandlerMap> registry;
  std::unique_ptr<Service<BoostServiceImpl>> server;
  std::unique_ptr<MetricsFile> metrics;
  bool tornDown = false;
};

} // namespace

void Agent::start() {
  // Taken before any command runs, so that none of them sees the service manager's variables.
  const auto inherited = inheritedListeners();
  ServiceNotifier notifier;
  AgentContext context;
  // Lent the main thread below (workerRun): it starts no thread of its own. Kept to the process's
  // end: what the link and the connections left on it when its loop ended is never run, and
  // goes with the process.
  static auto* const requests = new IOContext(1, true);
  auto& requestThread = *requests;
  // The first line names the version.
  setUpLogging(context.getConfig(), std::string("zeb-agent ") + agentVersion());
  context.onStart();
  LOG(info) << "zeb-agent started";
  warnIfBackendLinkPlain(context);
  // Clients that come from here on wait in the listening queues until the loop below runs.
  const auto listeners = openRequestListeners(requestThread, inherited);
  // Home directories for domain users are created by PAM at their first sign-in.
  HostConfiguration().enableHomeCreation();
  // The store is opened before the managers read from it; one that cannot be opened or is
  // damaged stops the start-up, naming the reason, rather than pass for an empty one.
  openAgentDatabase();
  auto daemon = std::make_unique<Daemon>(context, requestThread);
  // The offline cache and the sign-in tokens are read from the store here, once: look-ups are
  // answered from memory.
  daemon->makeManagers();
  daemon->makeLinkAndRegistry();
  daemon->makeServer(listeners);
  daemon->server->start();
  daemon->makeMetrics();
  // Reading the stored documents left freed memory behind; the daemon runs for weeks.
  ::malloc_trim(0);
  OrderlyStop stop(requestThread, notifier, daemon->stopPlan());
  // A stop asked for during the rest of the start-up begins once the loop below runs.
  const DaemonSignals signals(requestThread, [&stop](const char* signal) { stop.begin(signal); });
  // Membership is restored (or an automatic join made) before any local request is served.
  daemon->join->onStart();
  notifier.ready(requestThread);
  requestThread.workerRun();
  stop.requestThreadEnded();
  daemon->tearDown(&stop.deadline());
  daemon.reset();
  stop.deadline().finish();
  LOG(info) << "zeb-agent stopping";
}

} // namespace quorvex::agent
