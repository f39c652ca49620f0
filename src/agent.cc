#include "agent.h"

#include "command_runner.h"
#include "context.h"
#include "io_context.h"
#include "join_manager.h"
#include "log.h"
#include "protocol.h"
#include "service.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvex::agent {

namespace {

void openRequestServer() {
  std::shared_ptr<Service<BoostServiceImpl>> service;
  try {
    service = std::make_shared<Service<BoostServiceImpl>>(SystemIOContext::getInstance(),
                                                          static_cast<short>(BOOST_SERVICE_PORT));
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(BOOST_SERVICE_PORT) +
                             ": " + e.code().message());
  }
  service->start();
}

} // namespace

void Agent::start() {
  AgentContext::getInstance().onStart();
  LOG(info) << "zeb-agent started";
  // Home directories for domain users are created by PAM at their first sign-in.
  CommandRunner::run({"pam-auth-update", "--enable", "mkhomedir"});
  openRequestServer();
  // Membership is restored (or an automatic join made) before any local request is served.
  JoinManager::getInstance().onStart();
  SystemIOContext::getInstance().workerRun();
  LOG(trace) << "start"
             << " returned";
}

} // namespace quorvex::agent
