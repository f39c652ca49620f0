#include "core/service_notifier.h"

#include "core/log.h"
#include "core/service_environment.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quorvex::agent {

namespace {

// A path, or a name in the abstract namespace after "@", that fits a Unix socket address.
bool usableAddress(const std::optional<std::string>& address) {
  return address && !address->empty() && (address->front() == '/' || address->front() == '@') &&
         address->size() < sizeof(sockaddr_un::sun_path);
}

} // namespace

ServiceNotifier::ServiceNotifier() {
  const auto address = takeVariable("NOTIFY_SOCKET");
  const auto interval = takeNumberVariable("WATCHDOG_USEC");
  const auto watched = takeVariable("WATCHDOG_PID");
  if (!usableAddress(address)) {
    return;
  }
  address_ = *address;
  // Never blocks the thread that sends: a service manager that does not read loses a message.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (interval && *interval > 0 && (!watched || *watched == std::to_string(::getpid()))) {
    watchdog_ = std::chrono::microseconds(*interval);
  }
}

ServiceNotifier::~ServiceNotifier() {
  pings_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ServiceNotifier::ready(IOContext& ioc) {
  send("READY=1");
  if (fd_ < 0 || !watchdog_) {
    return;
  }
  LOG(debug) << "the service manager's watchdog is pinged every " << watchdog_->count() / 2000
             << " ms";
  pings_ = std::make_unique<boost::asio::steady_timer>(ioc.get());
  ping();
}

void ServiceNotifier::stopping() {
  send("STOPPING=1");
  stopping_ = true;
  if (pings_) {
    pings_->cancel();
  }
}

void ServiceNotifier::ping() {
  pings_->expires_after(*watchdog_ / 2);
  pings_->async_wait([this](const boost::system::error_code& ec) {
    // A ping already due when the stop began is not sent either.
    if (ec || stopping_) {
      return;
    }
    send("WATCHDOG=1");
    ping();
  });
}

void ServiceNotifier::send(std::string_view message) const {
  if (fd_ < 0) {
    return;
  }
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  if (address_.front() == '@') {
    to.sun_path[0] = '\0';
  }
  // An abstract name is exactly as long as it is; a path is ended by its zero byte.
  const auto length =
      offsetof(sockaddr_un, sun_path) + address_.size() + (address_.front() == '@' ? 0 : 1);
  if (::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), static_cast<socklen_t>(length)) < 0) {
    LOG(debug) << "the service manager was not told " << message << ": " << std::strerror(errno);
  }
}

} // namespace quorvex::agent
