/*
 * Turns SIGTERM and SIGINT into a single call of the stop callback on the I/O context's thread.
 * When a test variable asks for it, SIGUSR2 also blocks that thread. Each handler re-arms its own
 * signal_set wait, so the sets keep catching their signals for the object's lifetime.
 */
#include "core/daemon_signals.h"

#include "core/log.h"
#include "core/service_environment.h"

#include <csignal>
#include <thread>
#include <utility>

namespace quorvex::agent {

DaemonSignals::DaemonSignals(IOContext& ioc, std::function<void(const char*)> stop)
    : stop_(std::move(stop)), stopSignals_(ioc.get(), SIGTERM, SIGINT) {
  awaitStop();
  const auto hold = takeNumberVariable("ZEB_TEST_HOLD_ON_SIGUSR2");
  if (hold && *hold > 0) {
    holdFor_ = std::chrono::seconds(*hold);
    holdSignal_ = std::make_unique<boost::asio::signal_set>(ioc.get(), SIGUSR2);
    awaitHold();
  }
}

void DaemonSignals::awaitStop() {
  stopSignals_.async_wait([this](const boost::system::error_code& ec, int number) {
    // An error code means the wait was cancelled, as happens when the set is destroyed; returning
    // without re-arming ends the loop.
    if (ec) {
      return;
    }
    const char* name = number == SIGINT ? "SIGINT" : "SIGTERM";
    if (stopping_) {
      LOG(info) << name << " received again: the stop goes on";
    } else {
      stopping_ = true;
      stop_(name);
    }
    awaitStop();
  });
}

void DaemonSignals::awaitHold() {
  holdSignal_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) {
      return;
    }
    LOG(info) << "SIGUSR2 received: the request server's thread is held for " << holdFor_.count()
              << " s (ZEB_TEST_HOLD_ON_SIGUSR2)";
    // Sleeping inside the handler blocks every other handler on this context for the whole hold.
    std::this_thread::sleep_for(holdFor_);
    awaitHold();
  });
}

} // namespace quorvex::agent
