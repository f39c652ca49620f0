// What one attempt of the link to the management backend (WebsocketClient and its transport)
// asks of the object that owns the link: the agent's parts it works with, the pace of attempts,
// the link's state, and where a transport's events go. NetworkManager is the owner; the attempt
// knows it only through this interface.
#pragma once

#include <functional>
#include <string>

namespace quorvex::agent {

class IOContext;
class Settings;
class TlsClientContext;
class WebsocketClientBoost;

// What the link uses of the rest of the agent. Everything referred to must outlive the link.
struct LinkParts {
  const Settings& settings;
  // Where the stream's operations run: the thread that answers local requests.
  IOContext& io;
  // The serial task queue: pushed messages are handled there, and what follows the hello.
  IOContext& tasks;
  // The backend's trust, for wss.
  TlsClientContext& backendTrust;
  // The computer id (the join token): "" while the machine is not joined.
  std::function<std::string()> computerId;
  // The user signed in online, for the hello.
  std::function<std::string()> onlineUser;
  // The link came up: a pending offline sign-in is repeated online (on the task queue).
  std::function<void()> linkCameUp;
  // A text the backend pushed (on the task queue).
  std::function<void(const std::string&)> pushed;
  // Seeds this agent's own random waits, with the time.
  std::string machineId;
  // The link came up (true) or went down (false); told once per change.
  std::function<void(bool up)> linkChanged = {};
};

// What a transport tells the link logic.
struct LinkEvent {
  enum Kind {
    // The handshake succeeded: the link is up.
    Connected,
    // A read failed: the link is down.
    Lost,
    // The attempt failed before the link was up.
    AttemptFailed,
    // A busy backend refused the upgrade and asked to wait `retryAfter` seconds.
    Refused,
  };
  Kind kind;
  unsigned retryAfter = 0;
};

class LinkOwner {
public:
  virtual const LinkParts& parts() const = 0;

  // Hands `event` to the current link object if `from` is still its transport; a transport that
  // has been replaced reports nothing.
  virtual void report(const WebsocketClientBoost* from, LinkEvent event) = 0;

  virtual void setServerConnected(bool connected) = 0;

  // The pace of new attempts: the link came up; the link was lost or an attempt failed, and how
  // many whole seconds to wait before the next attempt. Any thread.
  virtual void linkUp() = 0;
  virtual unsigned waitAfterLostLink() = 0;
  virtual unsigned waitAfterFailedAttempt() = 0;
  // A busy backend refused the upgrade and asked for `retryAfter` seconds.
  virtual unsigned waitAfterRefusal(unsigned retryAfter) = 0;
  // The next attempt, `seconds` from now, on the task queue.
  virtual void attemptAfter(unsigned seconds) = 0;

protected:
  ~LinkOwner() = default;
};

} // namespace quorvex::agent
