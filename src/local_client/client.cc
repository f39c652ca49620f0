#include "local_client/client.h"

#include "local_client/daemon_socket.h"
#include "local_client/protocol.h"
#include "local_client/reply_reader.h"
#include "local_client/socket_owner.h"
#include "local_client/wiped_on_exit.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

namespace quorvex::agent {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often a step that cannot succeed yet is tried again: the owner of the server end while the
// kernel cannot name it (the server's end of a fresh connection may not be in its tables at
// once), a Unix connection while the listener's queue is full.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};

// Pauses between tries, each twice as long as the one before up to kLongestPause, never past the
// deadline.
class Retry {
public:
  explicit Retry(Clock::time_point deadline) : deadline_(deadline) {}

  // false, without pausing, once the deadline has passed.
  bool pause() {
    const auto now = Clock::now();
    if (now >= deadline_) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause_, deadline_ - now));
    pause_ = std::min(pause_ * 2, kLongestPause);
    return true;
  }

private:
  Clock::time_point deadline_;
  std::chrono::milliseconds pause_ = kFirstPause;
};

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

[[noreturn]] void fail(const error_code& ec, const char* step) {
  throw boost::system::system_error(ec, step);
}

std::chrono::milliseconds bounded(std::chrono::milliseconds limit) {
  return std::clamp(limit, std::chrono::milliseconds(1), BoostClient::kMaxTimeout);
}

// Waits until fd is ready for events (or has failed) or the deadline has passed; the events
// that came go to *revents when asked for.
error_code waitFor(int fd, short events, Clock::time_point deadline, short* revents = nullptr) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return boost::asio::error::timed_out;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      if (revents != nullptr) {
        *revents = entry.revents;
      }
      return {};
    }
    if (ready < 0 && errno != EINTR) {
      return lastError();
    }
  }
}

// The endpoint host and port name without resolving anything: host must be a numeric address
// and port a decimal number from 1 to 65535.
tcp::endpoint numericEndpoint(const std::string& host, const std::string& port) {
  error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) {
    fail(ec, "connect");
  }
  unsigned long number = 0;
  const bool decimal =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) {
    number = std::stoul(port);
  }
  if (number == 0 || number > 65535) {
    fail(boost::asio::error::invalid_argument, "connect");
  }
  return {address, static_cast<unsigned short>(number)};
}

// Waits for the connection on fd to endpoint to be made, then confirms that root owns its
// server end.
error_code finishConnect(int fd, const tcp::endpoint& endpoint, Clock::time_point deadline) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return lastError();
    }
    short revents = 0;
    if (const auto ec = waitFor(fd, POLLOUT, deadline, &revents)) {
      return ec;
    }
    // Only a connection that failed reports an error or a hang-up: its error is asked for then.
    if ((revents & (POLLERR | POLLHUP)) != 0) {
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return lastError();
      }
      if (error != 0) {
        return error_code(error, boost::system::system_category());
      }
    }
  }

  // Anyone may listen on the port while the daemon is down: only a server end owned by root
  // is the daemon. From the server's side its own end is the address connected to, and its
  // peer is this socket's end.
  tcp::endpoint self;
  socklen_t length = static_cast<socklen_t>(self.capacity());
  if (::getsockname(fd, self.data(), &length) != 0) {
    return lastError();
  }
  self.resize(length);
  Retry retry(deadline);
  do {
    if (const auto owner = SocketOwner::lookup(endpoint, self, true)) {
      return *owner == 0 ? error_code() : error_code(boost::asio::error::access_denied);
    }
  } while (retry.pause());
  return boost::asio::error::timed_out;
}

// Connects fd to the Unix socket at path. A Unix connection is made at once, or refused at
// once when the listener's queue is full (EAGAIN): that is tried again until the deadline.
error_code connectUnix(int fd, const std::string& path, Clock::time_point deadline) {
  const auto address = socketAddress(path);
  if (!address) {
    return boost::asio::error::name_too_long;
  }
  Retry retry(deadline);
  do {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      return {};
    }
    if (errno != EAGAIN && errno != EINTR) {
      return lastError();
    }
  } while (retry.pause());
  return boost::asio::error::timed_out;
}

} // namespace

BoostClient::BoostClient(std::chrono::milliseconds timeout, std::ostream* diagnostics,
                         std::chrono::milliseconds connectTimeout, std::size_t maxReplyBytes)
    : timeout_(bounded(timeout)), connectTimeout_(bounded(connectTimeout)),
      maxReplyBytes_(maxReplyBytes), diagnostics_(diagnostics) {}

BoostClient::~BoostClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool BoostClient::connect(const std::string& host, const std::string& port) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const auto endpoint = numericEndpoint(host, port);
  const auto deadline = Clock::now() + connectTimeout_;
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  error_code ec = fd < 0 ? lastError() : finishConnect(fd, endpoint, deadline);
  if (!ec) {
    fd_ = fd;
    return true;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  report(ec.message());
  return false;
}

BoostClient::LocalConnect BoostClient::connectLocal(const std::string& path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const auto place = checkSocketPlace(path);
  if (place.place == SocketPlace::Absent) {
    return LocalConnect::Absent;
  }
  if (place.place == SocketPlace::Untrusted) {
    report(place.reason);
    return LocalConnect::Refused;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report(lastError().message());
    return LocalConnect::Refused;
  }
  const auto ec = connectUnix(fd, path, Clock::now() + connectTimeout_);
  if (!ec) {
    // The credentials of whoever made the listening socket: root for the daemon and for the
    // service manager that holds the socket for it.
    const auto owner = peerUid(fd);
    if (owner == 0u) {
      fd_ = fd;
      return LocalConnect::Connected;
    }
    ::close(fd);
    report(path + " is held by " +
           (owner ? "uid " + std::to_string(*owner) : std::string("an unknown user")) +
           ", not root");
    return LocalConnect::Refused;
  }
  ::close(fd);
  // Nothing listens on a socket file left behind, or the file has just gone.
  if (ec == boost::asio::error::connection_refused || ec == boost::asio::error::not_found ||
      ec.value() == ENOENT) {
    return LocalConnect::Absent;
  }
  report(ec.message());
  return LocalConnect::Refused;
}

bool BoostClient::connectToDaemon(const std::string& socketPath, const std::string& host,
                                  const std::string& port) {
  switch (connectLocal(socketPath)) {
  case LocalConnect::Connected:
    return true;
  case LocalConnect::Refused:
    return false;
  case LocalConnect::Absent:
    break;
  }
  return connect(host, port);
}

void BoostClient::report(const std::string& what) const {
  if (diagnostics_ != nullptr) {
    *diagnostics_ << "boost client connect error : " << what << "\n" << std::flush;
  }
}

nlohmann::json BoostClient::send(const nlohmann::json& msg) {
  if (fd_ < 0) {
    fail(boost::asio::error::not_connected, "request");
  }
  const int fd = fd_;
  std::string text = msg.dump();
  // The request may carry a password: its serialised copy is wiped however send ends.
  const WipedOnExit wiped(text);
  auto deadline = Clock::now() + timeout_;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n =
        ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(lastError(), "request");
    }
    if (const auto ec = waitFor(fd, POLLOUT, deadline)) {
      fail(ec, "request");
    }
  }

  deadline = Clock::now() + timeout_;
  ReplyReader reply(maxReplyBytes_);
  for (;;) {
    if (const auto ec = waitFor(fd, POLLIN, deadline)) {
      fail(ec, "reply");
    }
    const ssize_t n = ::recv(fd, buffer_, sizeof(buffer_), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      fail(lastError(), "reply");
    }
    if (n == 0) {
      fail(boost::asio::error::eof, "reply");
    }
    if (auto value = reply.take(buffer_, static_cast<std::size_t>(n))) {
      return std::move(*value);
    }
  }
}

bool BoostClient::close() {
  if (fd_ < 0) {
    return true;
  }
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports an error: it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) {
    if (diagnostics_ != nullptr) {
      *diagnostics_ << "boost client close error : " << lastError().message() << "\n" << std::flush;
    }
    return false;
  }
  return true;
}

int BoostClient::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<nlohmann::json> askDaemon(const nlohmann::json& request) {
  BoostClient client(BoostClient::kMaxTimeout, nullptr);
  if (!client.connectToDaemon(kDaemonSocketPath, kDaemonAddress,
                              std::to_string(BOOST_SERVICE_PORT))) {
    return std::nullopt;
  }
  auto reply = client.send(request);
  client.close();
  return reply;
}

} // namespace quorvex::agent
