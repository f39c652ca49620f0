#include "daemon/agent.h"

#include "core/agent_database.h"
#include "core/backend_server.h"
#include "sign_in/cache_manager.h"
#include "core/context.h"
#include "membership/host_configuration.h"
#include "core/io_context.h"
#include "membership/join_manager.h"
#include "core/log.h"
#include "sign_in/login_manager.h"
#include "local_client/protocol.h"
#include "server/service.h"
#include "server/socket_activation.h"

#include <boost/system/system_error.hpp>

#include <malloc.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvex::agent {

namespace {

// A failure on the socket comes out as its own std::runtime_error, naming the socket.
void openRequestServer(const InheritedListeners& inherited) {
  std::shared_ptr<Service<BoostServiceImpl>> service;
  try {
    service = std::make_shared<Service<BoostServiceImpl>>(
        SystemIOContext::getInstance(), static_cast<short>(BOOST_SERVICE_PORT), inherited);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(BOOST_SERVICE_PORT) +
                             ": " + e.code().message());
  }
  service->start();
}

} // namespace

void Agent::start() {
  // Taken before any command runs, so that none of them sees the service manager's variables.
  const auto inherited = inheritedListeners();
  AgentContext::getInstance().onStart();
  LOG(info) << "zeb-agent started";
  warnIfBackendLinkPlain();
  openRequestServer(inherited);
  // Home directories for domain users are created by PAM at their first sign-in.
  HostConfiguration().enableHomeCreation();
  // The store is opened before the managers read from it; one that cannot be opened or is
  // damaged stops the start-up, naming the reason, rather than pass for an empty one.
  openAgentDatabase();
  // The offline cache and the sign-in tokens are read from the store here, once (requests wait
  // in the listening queue meanwhile): look-ups are answered from memory.
  CacheManager::getInstance();
  LoginManager::getInstance();
  // Reading the stored documents left freed memory behind; the daemon runs for weeks.
  ::malloc_trim(0);
  // Membership is restored (or an automatic join made) before any local request is served.
  JoinManager::getInstance().onStart();
  SystemIOContext::getInstance().workerRun();
  LOG(trace) << "start"
             << " returned";
}

} // namespace quorvex::agent
