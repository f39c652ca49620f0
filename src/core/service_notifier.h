// What the daemon tells the service manager, in systemd's notification protocol: one datagram
// per message to the socket $NOTIFY_SOCKET names (a leading "@" names the abstract namespace):
// "READY=1" once it serves, "STOPPING=1" when its stop begins, and "WATCHDOG=1" every half of
// $WATCHDOG_USEC from the thread it keeps alive, so that a stuck thread goes unnoticed no
// longer than the watchdog allows. Without $NOTIFY_SOCKET nothing is sent and nothing is armed;
// without $WATCHDOG_USEC (or with $WATCHDOG_PID naming another process) no ping is sent.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::agent {

class ZEB_EXPORT ServiceNotifier {
public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and takes them out of the environment
  // (see service_environment.h): called before the daemon runs any command.
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // "READY=1"; then, when the service manager keeps a watchdog, "WATCHDOG=1" every half of its
  // interval from the thread that runs `ioc`, until stopping().
  void ready(IOContext& ioc);
  // "STOPPING=1"; the pings end. On the thread that runs the context given to ready().
  void stopping();

private:
  void send(std::string_view message) const;
  void ping();

  std::string address_;
  std::optional<std::chrono::microseconds> watchdog_;
  int fd_ = -1;
  std::unique_ptr<boost::asio::steady_timer> pings_;
  bool stopping_ = false;
};

} // namespace quorvex::agent
