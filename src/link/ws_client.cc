#include "link/ws_client.h"

#include "core/backend_server.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/utils.h"
#include "link/link_owner.h"
#include "link/ws_client_impl.h"
#include "local_client/setting_keys.h"

namespace quorvex::agent {

template <typename T>
WebsocketClient<T>::WebsocketClient(LinkOwner& link) : link_(link), impl_(T::create(link)) {}

template <typename T> WebsocketClient<T>::~WebsocketClient() {
  impl_->stop();
}

template <typename T>
std::string WebsocketClient<T>::hello(const std::string& ip, const std::string& user) {
  return nlohmann::json{{"ip", ip}, {"osVersion", get_osversion()}, {"user", user}}.dump();
}

template <typename T> void WebsocketClient<T>::start() {
  LOG(trace) << "start"
             << " called";
  try {
    const auto& settings = link_.parts().settings;
    const auto host = settings.requiredText(setting::BackendServerIP);
    const auto port = settings.requiredText(setting::BackendServerPort);
    const auto token = link_.parts().computerId();
    if (token.empty()) {
      return;
    }
    const auto target = "/wscomputer?uuid=" + token;
    // The computer id is the bearer credential for look-ups: it stays out of the log.
    LOG(trace) << (BackendServer::tlsSetting(settings) ? "wss://" : "ws://") << host << ":" << port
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
  link_.setServerConnected(true);
  link_.linkUp();
  const auto text = hello(impl_->getHostIP(), link_.parts().onlineUser());
  // The hello first; then a user signed in from the cache while the link was down is signed in
  // online, before the first pushed message is read. The sign-in waits on the identity server
  // and the backend: it runs on the registry's worker, where pushed messages are handled, never
  // on the I/O thread that answers local requests.
  impl_->write(text, [&link = link_, transport = impl_, text] {
    LOG(debug) << "write message : " << text;
    if (transport->stopped()) {
      return;
    }
    link.parts().linkCameUp();
    transport->asyncRead();
  });
  LOG(trace) << "onConnected"
             << " returned";
}

template <typename T> void WebsocketClient<T>::onDisconnected() {
  LOG(trace) << "onDisconnected"
             << " called";
  link_.setServerConnected(false);
  link_.attemptAfter(link_.waitAfterLostLink());
  LOG(trace) << "onDisconnected"
             << " returned";
}

template <typename T> void WebsocketClient<T>::reconnect() {
  LOG(trace) << "reconnect"
             << " called";
  link_.attemptAfter(link_.waitAfterFailedAttempt());
  LOG(trace) << "reconnect"
             << " returned";
}

template <typename T> void WebsocketClient<T>::refused(unsigned retryAfter) {
  LOG(info) << "the backend asks to wait " << retryAfter
            << " seconds before the next websocket attempt (Retry-After)";
  link_.attemptAfter(link_.waitAfterRefusal(retryAfter));
}

template class WebsocketClient<WebsocketClientBoost>;

} // namespace quorvex::agent
