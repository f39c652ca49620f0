/*
 * Owns the current WebsocketClient and paces its connection attempts. connect() replaces and
 * starts the client, and its transport's events come back through report(), which forwards them
 * only while that transport is still the current one. attemptAfter() schedules the next connect()
 * on the task queue. linkMutex_ guards replacing the client, and backoffMutex_ guards the backoff
 * state and its random generator.
 */
#include "link/network_manager.h"

#include "core/io_context.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "link/ws_client_impl.h"

#include <cstdint>
#include <vector>

namespace quorvex::agent {

namespace {

// Taken when the library is loaded, at the daemon's start.
const std::int64_t startedAt = secondsSinceEpoch();

// The machine id's characters and the time in nanoseconds.
std::vector<std::uint32_t> seedMaterial(const std::string& machineId) {
  // Each character of the id becomes one 32-bit word of the seed.
  std::vector<std::uint32_t> material(machineId.begin(), machineId.end());
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The nanosecond count enters as two 32-bit words, low half first.
  material.push_back(static_cast<std::uint32_t>(now));
  material.push_back(static_cast<std::uint32_t>(now >> 32));
  return material;
}

} // namespace

// linkSince_ starts at the daemon's start time, so it reports that until the link first changes
// state.
NetworkManager::NetworkManager(Dependencies dependencies)
    : parts_(std::move(dependencies)), linkSince_(startedAt),
      wsClient_(std::make_unique<Client>(*this)), nextAttempt_(parts_.tasks.get()) {
  LOG(trace) << "NetworkManager"
             << " called";
  const auto material = seedMaterial(parts_.machineId);
  std::seed_seq seed(material.begin(), material.end());
  random_.seed(seed);
}

NetworkManager::~NetworkManager() = default;

void NetworkManager::connect() {
  if (getServerConnected()) {
    LOG(info) << "zeb-agent is connected to the websocket";
    return;
  }
  LOG(info) << "zeb-agent is connecting to a websocket";
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  // The old client is destroyed before the new one is built, both under linkMutex_, so report()
  // never sees a half-replaced client.
  wsClient_.reset();
  wsClient_ = std::make_unique<Client>(*this);
  wsClient_->start();
}

void NetworkManager::attemptAfter(unsigned seconds) {
  LOG(debug) << "next websocket attempt in " << seconds << " seconds";
  if (seconds > 0) {
    LOG(info) << "Sleeping for " << seconds << " seconds";
  }
  // Set on the task queue, as the completion runs there: the timer is never used by two threads.
  post_async_task(parts_.tasks, [this, seconds] {
    // Setting the expiry cancels a pending wait, whose handler then gets an error and skips
    // connect(), so only the latest wait leads to an attempt.
    nextAttempt_.expires_after(std::chrono::seconds(seconds));
    nextAttempt_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) {
        connect();
      }
    });
  });
}

void NetworkManager::report(const WebsocketClientBoost* from, LinkEvent event) {
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  if (!wsClient_ || wsClient_->transport() != from) {
    return;
  }
  switch (event.kind) {
  case LinkEvent::Connected:
    wsClient_->onConnected();
    break;
  case LinkEvent::Lost:
    wsClient_->onDisconnected();
    break;
  case LinkEvent::AttemptFailed:
    wsClient_->reconnect();
    break;
  case LinkEvent::Refused:
    wsClient_->refused(event.retryAfter);
    break;
  }
}

void NetworkManager::setServerConnected(bool connected) {
  LOG(trace) << "setServerConnected"
             << " called";
  // exchange() returns the old value, so repeated calls with the same state neither move
  // linkSince_ nor call linkChanged.
  if (serverConnected_.exchange(connected) != connected) {
    linkSince_ = secondsSinceEpoch();
    if (parts_.linkChanged) {
      parts_.linkChanged(connected);
    }
  }
}

bool NetworkManager::getServerConnected() const {
  LOG(trace) << "getServerConnected"
             << " called";
  return serverConnected_;
}

void NetworkManager::linkUp() {
  std::lock_guard<std::mutex> lock(backoffMutex_);
  backoff_.linkUp(ReconnectBackoff::Clock::now());
}

unsigned NetworkManager::waitAfterLostLink() {
  std::lock_guard<std::mutex> lock(backoffMutex_);
  return backoff_.linkLost(ReconnectBackoff::Clock::now(), draw());
}

unsigned NetworkManager::waitAfterFailedAttempt() {
  std::lock_guard<std::mutex> lock(backoffMutex_);
  return backoff_.attemptFailed(draw());
}

unsigned NetworkManager::waitAfterRefusal(unsigned retryAfter) {
  std::lock_guard<std::mutex> lock(backoffMutex_);
  // Drawing into a variable first fixes which draw is the first argument, as C++ leaves the order
  // of argument evaluation unspecified.
  const double own = draw();
  return backoff_.attemptRefused(retryAfter, own, draw());
}

double NetworkManager::draw() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

} // namespace quorvex::agent
