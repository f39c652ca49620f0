// The client end of the local request link: a small blocking TCP client that connects to the
// daemon, sends one JSON request and returns the parsed JSON reply. The NSS and PAM modules and
// zebctl use it, inside processes whose shared I/O context is never run, so every operation
// blocks the calling thread on the socket itself and every wait is bounded.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

namespace quorvex::agent {

class IOContext;

class BoostClient {
public:
  // The longest a connect attempt (per address) or a reply may take; also the upper bound of
  // any limit given to the constructor.
  static constexpr std::chrono::milliseconds kMaxTimeout{30000};
  // The longest reply accepted, in bytes.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  // The socket and resolver belong to ioc's io_context, which is never run by the client.
  // timeout bounds each wait (connecting to one address, receiving the reply); a longer value
  // is cut to kMaxTimeout.
  // diagnostics receives the two failure lines; the modules pass nullptr, since the standard
  // output of the process that loaded them is not theirs to write to.
  explicit BoostClient(IOContext& ioc, std::chrono::milliseconds timeout = kMaxTimeout,
                       std::ostream* diagnostics = &std::cout);
  ~BoostClient();
  BoostClient(const BoostClient&) = delete;
  BoostClient& operator=(const BoostClient&) = delete;

  // Resolves host and port (a failure is raised as boost::system::system_error) and connects to
  // the first address that accepts within the time limit and whose server end is owned by root.
  // false, after a "boost client connect error : " line on standard output, when none does.
  bool connect(const std::string& host, const std::string& port);

  // Writes msg as compact JSON and reads until the bytes received form one complete JSON value.
  // Raises boost::system::system_error when the write or a receive fails, the daemon closes the
  // connection, the time limit passes or the reply grows beyond kMaxReplyBytes, and the JSON
  // library's parse error when the reply is not JSON.
  nlohmann::json send(const nlohmann::json& msg);

  // Closes the connection; the object may connect again afterwards. false, after a
  // "boost client close error : " line on standard output, when closing fails.
  bool close();

private:
  // Connects socket_ to one address and confirms that root owns the server end; on failure
  // socket_ is closed again and the reason is returned.
  boost::system::error_code connectTo(const boost::asio::ip::tcp::endpoint& endpoint);

  // Receive buffer: one receive takes at most this many bytes of the reply.
  char buffer_[4096];
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  IOContext& ioc_;
  std::chrono::milliseconds timeout_;
  std::ostream* diagnostics_;
};

// Sends one request to the daemon on "localhost" at the service port through a client that
// prints nothing, and returns the reply; nullopt when no address accepts the connection.
// Raises what connect and send raise.
std::optional<nlohmann::json> askDaemon(const nlohmann::json& request);

} // namespace quorvex::agent
