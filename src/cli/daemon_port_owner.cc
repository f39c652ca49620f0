/*
 * Finds the uid behind the daemon's TCP port by connecting to it and handing both ends of that
 * connection to SocketOwner::lookup.
 */
#include "cli/daemon_port_owner.h"

#include "local_client/client.h"
#include "local_client/protocol.h"
#include "local_client/socket_owner.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvex::zebctl {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kConnectBound{2};

} // namespace

std::optional<uid_t> daemonPortOwner() {
  const tcp::endpoint daemon(asio::ip::make_address(quorvex::agent::kDaemonAddress),
                             quorvex::agent::BOOST_SERVICE_PORT);
  asio::io_context io;
  tcp::socket socket(io);
  // The result starts as timed_out, so a connection that has not completed when run_for returns is
  // reported as a timeout.
  boost::system::error_code result = asio::error::timed_out;
  socket.async_connect(daemon, [&](const boost::system::error_code& ec) { result = ec; });
  io.run_for(kConnectBound);
  if (result) {
    throw std::runtime_error("no connection to " + daemon.address().to_string() + ":" +
                             std::to_string(daemon.port()) + ": " + result.message());
  }
  // The local endpoint, taken together with the daemon's address, picks out this one connection in
  // the kernel's tables.
  return quorvex::agent::SocketOwner::lookup(daemon, socket.local_endpoint(), true);
}

} // namespace quorvex::zebctl
