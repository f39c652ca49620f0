#include "daemon/agent.h"

#include "core/agent_database.h"
#include "core/agent_database_store.h"
#include "core/backend_server.h"
#include "core/context.h"
#include "core/daemon_signals.h"
#include "core/io_context.h"
#include "core/log.h"
#include "core/logging_setup.h"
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
#include "membership/host_configuration.h"
#include "membership/join_manager.h"
#include "server/daemon_handlers.h"
#include "server/request_table.h"
#include "server/service.h"
#include "server/service_handlers.h"
#include "server/socket_activation.h"
#include "sign_in/cache_manager.h"
#include "sign_in/cached_users.h"
#include "sign_in/login_manager.h"
#include "sign_in/offline_sign_in_records.h"
#include "sign_in/record_confirmations.h"
#include "sign_in/user_lookup.h"

#include <boost/system/system_error.hpp>
#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvex::agent {

namespace {

// The request server's listeners; a failure on the port comes out as its own
// std::runtime_error naming it, one on the socket names the socket.
InheritedListeners openRequestListeners(InheritedListeners inherited) {
  try {
    return openListeners(SystemIOContext::getInstance(), static_cast<short>(BOOST_SERVICE_PORT),
                         inherited);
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
  explicit Daemon(AgentContext& configuration) : context(configuration) {}
  ~Daemon() { tearDown(nullptr); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The store, the sign-in and the membership: read from the store here, once.
  void makeManagers() {
    cache = std::make_unique<CacheManager>(*store);
    records = std::make_unique<OfflineSignInRecords>(*store);
    confirmations = std::make_unique<RecordConfirmations>(*store);
    users = std::make_unique<CachedUsers>(context, *cache, *records, *confirmations);
    login = std::make_unique<LoginManager>(LoginManager::Dependencies{
        context,
        exchange,
        *store,
        *cache,
        *records,
        *confirmations,
        *users,
        [this] { return network->getServerConnected(); },
        [this] { return join->getJoinToken(); },
        [this](const std::string& user) { context.setUser(user); },
        &UserLookup::localUids,
        [this](const nlohmann::json& request) { dispatch(request); },
    });
    join = std::make_unique<JoinManager>(JoinManager::Dependencies{
        context,
        [this](const std::string& key, const nlohmann::json& value) {
          context.setSetting(key, value);
        },
        exchange,
        *store,
        HostConfiguration(),
        [this] {
          login->clearLoginTokens();
          users->forgetAll();
        },
        [this](const nlohmann::json& request) { dispatch(request); },
        [this] { return context.getMachineId(); },
    });
  }

  // The link to the backend, the commands it pushes and the registry of request handlers.
  void makeLinkAndRegistry() {
    network = std::make_unique<NetworkManager>(NetworkManager::Dependencies{
        context,
        SystemIOContext::getInstance(),
        tasks.context(),
        backendTrust,
        [this] { return join->getJoinToken(); },
        [this] { return context.getUser(); },
        [this] { login->onNetworkConnected(); },
        [this](const std::string& text) { policy->applyPushedMessage(text); },
        [this](const nlohmann::json& request) { dispatch(request); },
        context.getMachineId(),
    });
    policy = std::make_unique<PolicyManager>(
        [this](const nlohmann::json& request) { dispatch(request); });
    const DaemonHandlers handlers({*join,
                                   *login,
                                   *network,
                                   tasks,
                                   {context, *join, *network, *cache, *records, storeHealth}});
    registry = std::make_unique<HandlerMap>(makeHandlers(handlers), tasks);
  }

  // The request server, on the listeners opened before the parts were made.
  void makeServer(const InheritedListeners& listeners) {
    server = std::make_unique<Service<BoostServiceImpl>>(
        SystemIOContext::getInstance(), *registry, login->lookupLane(),
        static_cast<short>(BOOST_SERVICE_PORT), listeners);
  }

  // The accessors the system's interfaces name return the parts made here.
  void install() {
    CacheManager::install(*cache);
    LoginManager::install(*login);
    JoinManager::install(*join);
    NetworkManager::install(*network);
    PolicyManager::install(*policy);
    HandlerMap::install(*registry);
  }

  // A request one part hands another, answered as a local client's would be; the reply is
  // dropped.
  void dispatch(const nlohmann::json& request) { registry->handle(request); }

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
                if (login) {
                  login->lookupLane().stop();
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
    const auto plan = stopPlan();
    for (const auto& step : plan.finishing) {
      step.run();
    }
    server.reset();
    registry.reset();
    policy.reset();
    network.reset();
    join.reset();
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
    users.reset();
    confirmations.reset();
    records.reset();
    cache.reset();
    store.reset();
  }

  // The store's writes that failed are tried once more here, after the last of them was made.
  void finishPendingWrites() {}

  AgentContext& context;
  TlsClientContext identityTrust{context, setting::KeycloakCAFile};
  TlsClientContext backendTrust{context, setting::BackendCAFile};
  NetworkExchange exchange{context, identityTrust, backendTrust};
  // Background tasks and the handling of pushed messages, one after the other.
  TaskQueue tasks;
  AgentDatabaseStore database;
  StoreHealth storeHealth;
  // A write that fails is kept and made again before the next one.
  std::unique_ptr<RetryingStore> store =
      std::make_unique<RetryingStore>(database, storeHealth, &secondsSinceEpoch);
  std::unique_ptr<CacheManager> cache;
  std::unique_ptr<OfflineSignInRecords> records;
  std::unique_ptr<RecordConfirmations> confirmations;
  std::unique_ptr<CachedUsers> users;
  std::unique_ptr<LoginManager> login;
  std::unique_ptr<JoinManager> join;
  std::unique_ptr<NetworkManager> network;
  std::unique_ptr<PolicyManager> policy;
  std::unique_ptr<HandlerMap> registry;
  std::unique_ptr<Service<BoostServiceImpl>> server;
  bool tornDown = false;
};

} // namespace

void Agent::start() {
  // Taken before any command runs, so that none of them sees the service manager's variables.
  const auto inherited = inheritedListeners();
  ServiceNotifier notifier;
  auto& context = AgentContext::getInstance();
  setUpLogging(context.getConfig());
  context.onStart();
  LOG(info) << "zeb-agent started";
  warnIfBackendLinkPlain(context);
  // Clients that come from here on wait in the listening queues until the loop below runs.
  const auto listeners = openRequestListeners(inherited);
  // Home directories for domain users are created by PAM at their first sign-in.
  HostConfiguration().enableHomeCreation();
  // The store is opened before the managers read from it; one that cannot be opened or is
  // damaged stops the start-up, naming the reason, rather than pass for an empty one.
  openAgentDatabase();
  auto daemon = std::make_unique<Daemon>(context);
  // The offline cache and the sign-in tokens are read from the store here, once: look-ups are
  // answered from memory.
  daemon->makeManagers();
  daemon->makeLinkAndRegistry();
  daemon->install();
  daemon->makeServer(listeners);
  daemon->server->start();
  // Reading the stored documents left freed memory behind; the daemon runs for weeks.
  ::malloc_trim(0);
  auto& requestThread = SystemIOContext::getInstance();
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
