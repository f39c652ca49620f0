// The link logic of one connection attempt to the management backend: where to connect, the
// hello, and what to do when the attempt fails or the link is lost.
#pragma once

#include <memory>
#include <string>

namespace quorvex::agent {

class LinkOwner;

template <typename T> class WebsocketClient {
public:
  // One attempt of the link that `link` owns; the link must outlive it.
  explicit WebsocketClient(LinkOwner& link);
  // Stops the transport: an attempt still in flight ends without reporting.
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Begins one attempt on wss:// (ws:// when "BACKEND_TLS" is false)
  // BACKEND_SERVER_IP:BACKEND_SERVER_PORT/wscomputer?uuid=<join token>; nothing happens while
  // the computer is not joined.
  void start();
  // The handshake succeeded: the link is up; sends the hello, repeats a pending offline sign-in
  // online (on the registry's worker) and starts reading.
  void onConnected();
  // A read failed: the link is down; a new attempt follows after 0 to 3 seconds.
  void onDisconnected();
  // The attempt failed before the link was up: a new attempt follows after a wait that grows
  // with the failures in a row (see ReconnectBackoff).
  void reconnect();
  // A busy backend refused the upgrade and asked for the next attempt in `retryAfter` seconds:
  // a failed attempt whose wait is at least that long (see ReconnectBackoff).
  void refused(unsigned retryAfter);

  // The hello the agent sends on a new link: {"ip","osVersion","user"}, compact; user is the
  // user signed in online ("" for nobody).
  static std::string hello(const std::string& ip, const std::string& user);

  const T* transport() const { return impl_.get(); }

private:
  LinkOwner& link_;
  std::shared_ptr<T> impl_;
};

class WebsocketClientBoost;
extern template class WebsocketClient<WebsocketClientBoost>;

} // namespace quorvex::agent
