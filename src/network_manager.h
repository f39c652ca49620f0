// Owns the current link to the management backend and knows whether it is up.
#pragma once

#include "ws_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvex::agent {

class WebsocketClientBoost;

class NetworkManager {
public:
  using Client = WebsocketClient<WebsocketClientBoost>;

  static NetworkManager& getInstance();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Replaces the link object with a fresh one; the old attempt stops. Worker thread only.
  void resetWebsocketClient();
  // The current link object. Worker thread only: transports report through report().
  Client& getWebsocketClient();

  // Runs `event` on the current link object if `from` is still its transport; a transport that
  // has been replaced reports nothing.
  void report(const WebsocketClientBoost* from, const std::function<void(Client&)>& event);

  void setServerConnected(bool connected);
  bool getServerConnected() const;

private:
  NetworkManager();

  std::atomic<bool> serverConnected_{false};
  // Guards the replacement of wsClient_ against reports from the I/O thread.
  std::recursive_mutex linkMutex_;
  std::unique_ptr<Client> wsClient_;
};

} // namespace quorvex::agent
