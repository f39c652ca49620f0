#include "link/ws_client.h"
#include "local_client/setting_keys.h"

#include "core/backend_server.h"
#include "core/context.h"
#include "core/log.h"
#include "core/utils.h"
#include "link/network_manager.h"
#include "link/ws_client_impl.h"
#include "membership/join_manager.h"
#include "server/service_handlers.h"
#include "sign_in/login_manager.h"

namespace quorvex::agent {

namespace {

// The next attempt is a ConnectWebsocket task behind a Timer task of `seconds` on the worker,
// so the wait holds back the tasks posted after it, as any Timer does. A wait of 0 needs no
// Timer.
void attemptAfter(unsigned seconds) {
  LOG(debug) << "next websocket attempt in " << seconds << " seconds";
  if (seconds > 0) {
    handleMessage({{"type", "Timer"}, {"secs", seconds}});
  }
  handleMessage({{"type", "ConnectWebsocket"}});
}

} // namespace

template <typename T> WebsocketClient<T>::WebsocketClient() : impl_(T::create()) {}

template <typename T> WebsocketClient<T>::~WebsocketClient() {
  impl_->stop();
}

template <typename T> std::string WebsocketClient<T>::hello(const std::string& ip) {
  return nlohmann::json{
      {"ip", ip}, {"osVersion", get_osversion()}, {"user", AgentContext::getInstance().getUser()}}
      .dump();
}

template <typename T> void WebsocketClient<T>::start() {
  LOG(trace) << "start"
             << " called";
  try {
    auto& context = AgentContext::getInstance();
    const auto host = context.getSetting(setting::BackendServerIP).get<std::string>();
    const auto port = context.getSetting(setting::BackendServerPort).get<std::string>();
    const auto token = JoinManager::getInstance().getJoinToken();
    if (token.empty()) {
      return;
    }
    const auto target = "/wscomputer?uuid=" + token;
    // The computer id is the bearer credential for look-ups: it stays out of the log.
    LOG(trace) << (BackendServer::tlsSetting() ? "wss://" : "ws://") << host << ":" << port
               << "/wscomputer?uuid=<redacted>";
    LOG(trace) << "impl start will be called";
    impl_->start(host, port, target);
  } catch (const std::exception& e) {
    LOG(error) << "websocket not started: " << e.what();
  }
}

template <typename T> void WebsocketClient<T>::onConnected() {
  LOG(trace) << "onConnected"
             << " called";
  auto& network = NetworkManager::getInstance();
  network.setServerConnected(true);
  network.linkUp();
  const auto text = hello(impl_->getHostIP());
  // The hello first; then a user signed in from the cache while the link was down is signed in
  // online, before the first pushed message is read. The sign-in waits on the identity server
  // and the backend: it runs on the registry's worker, where pushed messages are handled, never
  // on the I/O thread that answers local requests.
  impl_->write(text, [transport = impl_, text] {
    LOG(debug) << "write message : " << text;
    if (transport->stopped()) {
      return;
    }
    LoginManager::getInstance().onNetworkConnected();
    transport->asyncRead();
  });
  LOG(trace) << "onConnected"
             << " returned";
}

template <typename T> void WebsocketClient<T>::onDisconnected() {
  LOG(trace) << "onDisconnected"
             << " called";
  auto& network = NetworkManager::getInstance();
  network.setServerConnected(false);
  attemptAfter(network.waitAfterLostLink());
  LOG(trace) << "onDisconnected"
             << " returned";
}

template <typename T> void WebsocketClient<T>::reconnect() {
  LOG(trace) << "reconnect"
             << " called";
  attemptAfter(NetworkManager::getInstance().waitAfterFailedAttempt());
  LOG(trace) << "reconnect"
             << " returned";
}

template <typename T> void WebsocketClient<T>::refused(unsigned retryAfter) {
  LOG(info) << "the backend asks to wait " << retryAfter
            << " seconds before the next websocket attempt (Retry-After)";
  attemptAfter(NetworkManager::getInstance().waitAfterRefusal(retryAfter));
}

template class WebsocketClient<WebsocketClientBoost>;

} // namespace quorvex::agent
