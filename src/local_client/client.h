// The client end of the local request link: a small blocking client that connects to the daemon
// (on its Unix socket, or on its TCP port when there is no socket), sends one JSON request and
// returns the parsed JSON reply. The NSS and PAM modules and zebctl use it inside processes that
// are not the agent's, so it works on a plain socket of its own, blocks only the calling thread,
// bounds every wait, never resolves a name and logs nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

namespace quorvex::agent {

// The only address the daemon listens on. Clients connect to it directly: "localhost" may name
// ::1 first, where any local user can listen and make every client wait.
constexpr const char* kDaemonAddress = "127.0.0.1";

class BoostClient {
public:
  // The longest a reply may take; also the upper bound of any limit given to the constructor.
  static constexpr std::chrono::milliseconds kMaxTimeout{30000};
  // The longest a connection (the owner check of the server end included) may take by default:
  // the daemon's listen queue answers at once even while it is busy.
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  // The longest reply accepted, in bytes.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  // timeout bounds sending the request and receiving the reply, connectTimeout the connection;
  // a longer value is cut to kMaxTimeout.
  // diagnostics receives the two failure lines; the modules pass nullptr, since the standard
  // output of the process that loaded them is not theirs to write to.
  // maxReplyBytes bounds the reply (zebctl takes long listings).
  explicit BoostClient(std::chrono::milliseconds timeout = kMaxTimeout,
                       std::ostream* diagnostics = &std::cout,
                       std::chrono::milliseconds connectTimeout = kConnectTimeout,
                       std::size_t maxReplyBytes = kMaxReplyBytes);
  ~BoostClient();
  BoostClient(const BoostClient&) = delete;
  BoostClient& operator=(const BoostClient&) = delete;

  // Connects to host, a numeric IPv4 or IPv6 address, on port, a decimal number; anything else
  // (a host name, a service name) is raised as boost::system::system_error, since nothing is
  // resolved. false, after a "boost client connect error : " line on diagnostics, when the
  // connection is refused or not made within the connect time limit, or when root does not own
  // the server end.
  bool connect(const std::string& host, const std::string& port);

  // How an attempt on the daemon's Unix socket ended.
  enum class LocalConnect {
    Connected,
    // Nothing is there, or nothing listens on it: the daemon may still listen on its port.
    Absent,
    // The folder, the file or the peer is not root's alone, or no connection was made within the
    // connect time limit. No other road may be tried: a socket that is there but cannot be
    // trusted is a fault or an attack, not a daemon without a socket.
    Refused,
  };

  // Connects to the Unix socket at path once checkSocketPlace trusts it, and keeps the
  // connection only when root holds its other end. A refusal is reported with a
  // "boost client connect error : " line on diagnostics.
  LocalConnect connectLocal(const std::string& path);

  // The daemon's socket at socketPath first, then host and port (as connect) only when the
  // socket is Absent.
  bool connectToDaemon(const std::string& socketPath, const std::string& host,
                       const std::string& port);

  // Writes msg as compact JSON and reads until the bytes received form one complete JSON value.
  // Raises boost::system::system_error when the write or a receive fails, the daemon closes the
  // connection, the time limit passes or the reply grows beyond kMaxReplyBytes, and the JSON
  // library's parse error (or out_of_range error, for a number beyond a double) when the reply is
  // not JSON.
  nlohmann::json send(const nlohmann::json& msg);

  // Closes the connection; the object may connect again afterwards. false, after a
  // "boost client close error : " line on diagnostics, when closing fails.
  bool close();

  // The connection's descriptor, -1 when there is none. Like every descriptor the client makes
  // it is close-on-exec.
  int descriptor() const { return fd_; }

  // Gives up the connection without closing it: its descriptor (or -1) is the caller's to close.
  // For a caller that closes descriptors at a fork.
  int release();

private:
  void report(const std::string& what) const;

  // Receive buffer: one receive takes at most this many bytes of the reply.
  char buffer_[4096];
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connectTimeout_;
  std::size_t maxReplyBytes_;
  std::ostream* diagnostics_;
};

// Sends one request to the daemon (on kDaemonSocketPath, or kDaemonAddress at the service port
// when there is no socket) through a client that prints nothing, and returns the reply; nullopt
// when the daemon does not accept the connection or the socket cannot be trusted. Raises what
// connect and send raise.
std::optional<nlohmann::json> askDaemon(const nlohmann::json& request);

} // namespace quorvex::agent
