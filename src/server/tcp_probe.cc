/*
 * Probes a TCP server by resolving the name and then connecting on a private io_context, with both
 * steps under the single time limit that run_for enforces. The connect starts only from the
 * resolve handler, so a failed resolution leaves connected false.
 */
#include "server/tcp_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvex::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool acceptsConnections(const std::string& host, const std::string& port,
                        std::chrono::milliseconds bound) {
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  bool connected = false;
  resolver.async_resolve(host, port, [&](const error_code& ec, tcp::resolver::results_type found) {
    if (ec) {
      return;
    }
    asio::async_connect(socket, found,
                        [&](const error_code& e, const tcp::endpoint&) { connected = !e; });
  });
  // Whatever is still pending when the bound passes is abandoned with the context.
  io.run_for(bound);
  return connected;
}

} // namespace quorvex::agent
