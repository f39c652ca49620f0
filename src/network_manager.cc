/*
 * Holds one process-wide link object and a connected flag. The link can be swapped under
 * linkMutex_, and report() runs an event only while the sender is still the current link's
 * transport, so events from a replaced transport are dropped.
 */
#include "network_manager.h"

#include "detail/ws_client_impl.h"
#include "log.h"

namespace quorvex::agent {

NetworkManager& NetworkManager::getInstance() {
  // Allocated once and never deleted, so the instance is never destroyed.
  static NetworkManager* instance = new NetworkManager();
  return *instance;
}

NetworkManager::NetworkManager() : wsClient_(std::make_unique<Client>()) {
  LOG(trace) << "NetworkManager"
             << " called";
}

void NetworkManager::resetWebsocketClient() {
  LOG(trace) << "resetWebsocketClient"
             << " called";
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  wsClient_.reset();
  wsClient_ = std::make_unique<Client>();
}

NetworkManager::Client& NetworkManager::getWebsocketClient() {
  LOG(trace) << "getWebsocketClient"
             << " called";
  // Taken without the lock; resetWebsocketClient() invalidates the returned reference.
  return *wsClient_;
}

void NetworkManager::report(const WebsocketClientBoost* from,
                            const std::function<void(Client&)>& event) {
  std::lock_guard<std::recursive_mutex> lock(linkMutex_);
  // Compares only the pointer: a transport belonging to a discarded link never matches.
  if (wsClient_ && wsClient_->transport() == from) {
    event(*wsClient_);
  }
}

void NetworkManager::setServerConnected(bool connected) {
  LOG(trace) << "setServerConnected"
             << " called";
  serverConnected_ = connected;
}

bool NetworkManager::getServerConnected() const {
  LOG(trace) << "getServerConnected"
             << " called";
  return serverConnected_;
}

} // namespace quorvex::agent
