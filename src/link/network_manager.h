// Owns the current link to the management backend and knows whether it is up.
#pragma once

#include "core/client_export.h"
#include "link/link_owner.h"
#include "link/reconnect_backoff.h"
#include "link/ws_client.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

namespace quorvex::agent {

class ZEB_EXPORT NetworkManager final : public LinkOwner {
public:
  using Client = WebsocketClient<WebsocketClientBoost>;

  // What the link uses of the rest of the agent (see LinkParts).
  using Dependencies = LinkParts;

  explicit NetworkManager(Dependencies dependencies);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Opens the link unless it is up: a fresh attempt replaces the one before, which stops. Task
  // queue only.
  void connect();

  // Runs `event` on the current link object if `from` is still its transport; a transport that
  // has been replaced reports nothing.
  void report(const WebsocketClientBoost* from, LinkEvent event) override;

  void setServerConnected(bool connected) override;
  bool getServerConnected() const;
  // When the link last came up or went down, in seconds since the epoch; the daemon's start
  // while it has never been up.
  std::int64_t linkSince() const { return linkSince_; }

  // The pace of new attempts: the link came up; the link was lost or an attempt failed, and how
  // many whole seconds to wait before the next attempt. Any thread.
  void linkUp() override;
  unsigned waitAfterLostLink() override;
  unsigned waitAfterFailedAttempt() override;
  // A busy backend refused the upgrade and asked for `retryAfter` seconds (see ReconnectBackoff).
  unsigned waitAfterRefusal(unsigned retryAfter) override;
  // A timer on the task queue: the wait holds back no task, and a new wait replaces one that is
  // pending.
  void attemptAfter(unsigned seconds) override;

  const LinkParts& parts() const override { return parts_; }

private:
  // A uniform number in [0, 1) from this agent's own generator; called with backoffMutex_ held.
  double draw();

  Dependencies parts_;
  std::atomic<bool> serverConnected_{false};
  std::atomic<std::int64_t> linkSince_;
  // Guards the replacement of wsClient_ against reports from the I/O thread.
  std::recursive_mutex linkMutex_;
  std::unique_ptr<Client> wsClient_;
  // Guards backoff_ and random_: the link comes up on the I/O thread and is lost on the worker.
  std::mutex backoffMutex_;
  ReconnectBackoff backoff_;
  // Seeded from the machine id and the time, so that agents restarted together still draw
  // different waits.
  std::mt19937 random_;
  // The wait before the next attempt, on the task queue.
  boost::asio::steady_timer nextAttempt_;
};

} // namespace quorvex::agent
