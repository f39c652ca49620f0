#include "client.h"

#include "io_context.h"
#include "protocol.h"
#include "socket_owner.h"
#include "wiped_on_exit.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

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

// How often the owner of the server end is asked again while the kernel cannot name it yet
// (the server's end of a fresh connection may not be in its tables at once).
constexpr std::chrono::milliseconds kFirstOwnerPause{1};
constexpr std::chrono::milliseconds kLongestOwnerPause{50};

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

[[noreturn]] void fail(const error_code& ec, const char* step) {
  throw boost::system::system_error(ec, step);
}

// Waits until fd is ready for events (or has failed) or the deadline has passed.
error_code waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return boost::asio::error::timed_out;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      return {};
    }
    if (ready < 0 && errno != EINTR) {
      return lastError();
    }
  }
}

// The value when text is one complete JSON value; nullopt while text is only the beginning of
// one. Text that cannot become JSON whatever follows raises the parse error.
std::optional<nlohmann::json> parseIfComplete(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser needed a byte past the last one received: the rest has not arrived yet.
    if (e.byte > text.size()) {
      return std::nullopt;
    }
    throw;
  }
}

} // namespace

BoostClient::BoostClient(IOContext& ioc, std::chrono::milliseconds timeout,
                         std::ostream* diagnostics)
    : socket_(ioc.get()), resolver_(ioc.get()), ioc_(ioc),
      timeout_(std::clamp(timeout, std::chrono::milliseconds(1), kMaxTimeout)),
      diagnostics_(diagnostics) {}

BoostClient::~BoostClient() = default;

bool BoostClient::connect(const std::string& host, const std::string& port) {
  error_code ec;
  socket_.close(ec);
  const auto endpoints = resolver_.resolve(host, port);
  ec = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    ec = connectTo(entry.endpoint());
    if (!ec) {
      return true;
    }
  }
  if (diagnostics_ != nullptr) {
    *diagnostics_ << "boost client connect error : " << ec.message() << "\n" << std::flush;
  }
  return false;
}

error_code BoostClient::connectTo(const tcp::endpoint& endpoint) {
  const auto deadline = Clock::now() + timeout_;
  const auto failed = [this](const error_code& reason) {
    error_code ignored;
    socket_.close(ignored);
    return reason;
  };
  error_code ec;
  socket_.open(endpoint.protocol(), ec);
  if (ec) {
    return ec;
  }
  const int fd = socket_.native_handle();
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return failed(lastError());
  }
  socket_.native_non_blocking(true, ec);
  if (ec) {
    return failed(ec);
  }
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return failed(lastError());
    }
    ec = waitFor(fd, POLLOUT, deadline);
    if (ec) {
      return failed(ec);
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return failed(lastError());
    }
    if (error != 0) {
      return failed(error_code(error, boost::system::system_category()));
    }
  }

  // Anyone may listen on the port while the daemon is down: only a server end owned by root
  // is the daemon. From the server's side its own end is the address connected to, and its
  // peer is this socket's end.
  const auto server = socket_.remote_endpoint(ec);
  if (ec) {
    return failed(ec);
  }
  const auto self = socket_.local_endpoint(ec);
  if (ec) {
    return failed(ec);
  }
  auto pause = kFirstOwnerPause;
  for (;;) {
    if (const auto owner = SocketOwner::lookup(server, self, true)) {
      return *owner == 0 ? error_code() : failed(boost::asio::error::access_denied);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return failed(boost::asio::error::timed_out);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestOwnerPause);
  }
}

nlohmann::json BoostClient::send(const nlohmann::json& msg) {
  if (!socket_.is_open()) {
    fail(boost::asio::error::not_connected, "request");
  }
  const int fd = socket_.native_handle();
  std::string text = msg.dump();
  // The request may carry a password: its serialised copy is wiped however send ends.
  const WipedOnExit wiped(text);
  auto deadline = Clock::now() + timeout_;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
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
  std::string reply;
  for (;;) {
    if (const auto ec = waitFor(fd, POLLIN, deadline)) {
      fail(ec, "reply");
    }
    const ssize_t n = ::recv(fd, buffer_, sizeof(buffer_), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      fail(lastError(), "reply");
    }
    if (n == 0) {
      fail(boost::asio::error::eof, "reply");
    }
    reply.append(buffer_, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReplyBytes) {
      fail(boost::asio::error::message_size, "reply");
    }
    if (auto value = parseIfComplete(reply)) {
      return std::move(*value);
    }
  }
}

bool BoostClient::close() {
  error_code ec;
  socket_.close(ec);
  if (ec) {
    if (diagnostics_ != nullptr) {
      *diagnostics_ << "boost client close error : " << ec.message() << "\n" << std::flush;
    }
    return false;
  }
  return true;
}

std::optional<nlohmann::json> askDaemon(const nlohmann::json& request) {
  BoostClient client(SystemIOContext::getInstance(), BoostClient::kMaxTimeout, nullptr);
  if (!client.connect("localhost", std::to_string(BOOST_SERVICE_PORT))) {
    return std::nullopt;
  }
  auto reply = client.send(request);
  client.close();
  return reply;
}

} // namespace quorvex::agent
