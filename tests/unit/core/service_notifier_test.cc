// What the service manager hears: READY=1, then WATCHDOG=1 every half of $WATCHDOG_USEC when the
// watchdog is this process's, then STOPPING=1, on the socket $NOTIFY_SOCKET names (a path, or an
// abstract name after "@"); and the variables are gone from the environment once read.
//
// Waits on futures are bounded only so that a fault fails the test instead of hanging it.
#include "core/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvex::agent;
using namespace std::chrono_literals;

// A datagram socket bound where $NOTIFY_SOCKET will say.
class ManagerSocket {
public:
  explicit ManagerSocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address.front() == '@') {
      at.sun_path[0] = '\0';
    } else {
      ::unlink(address.c_str());
    }
    const auto length = offsetof(sockaddr_un, sun_path) + address.size();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), static_cast<socklen_t>(length)),
              0);
    const timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~ManagerSocket() { ::close(fd_); }

  // The messages received until none comes for a second.
  std::vector<std::string> messages() {
    std::vector<std::string> received;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
      received.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

private:
  int fd_;
};

// Runs f on the context's thread and waits for it.
template <typename F> void onThread(IOContext& ioc, F f) {
  std::promise<void> done;
  post_async_task(ioc, [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

struct Case {
  const char* name;
  bool abstract;
  // $WATCHDOG_PID: unset (nullptr), this process ("self") or another one.
  const char* watchdogPid;
  bool pings;
};

class ServiceNotifierTest : public testing::TestWithParam<Case> {};

TEST_P(ServiceNotifierTest, TellsTheManagerReadyWatchdogAndStopping) {
  const auto& row = GetParam();
  const std::string address = row.abstract
                                  ? "@zeb-notify-test-" + std::to_string(::getpid())
                                  : testing::TempDir() + "zeb-notify-" + std::to_string(::getpid());
  ManagerSocket manager(address);
  ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  // A ping every 50 ms.
  ::setenv("WATCHDOG_USEC", "100000", 1);
  if (row.watchdogPid != nullptr) {
    const auto pid = std::string(row.watchdogPid) == "self" ? std::to_string(::getpid())
                                                            : std::string(row.watchdogPid);
    ::setenv("WATCHDOG_PID", pid.c_str(), 1);
  }
  IOContext ioc(1, false);
  {
    ServiceNotifier notifier;
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    onThread(ioc, [&] { notifier.ready(ioc); });
    std::this_thread::sleep_for(400ms);
    onThread(ioc, [&] { notifier.stopping(); });
    // A ping due now finds the stop begun.
    std::this_thread::sleep_for(100ms);
  }
  auto messages = manager.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(messages.back(), "STOPPING=1");
  const auto pings = std::count(messages.begin(), messages.end(), "WATCHDOG=1");
  EXPECT_EQ(pings, static_cast<long>(messages.size()) - 2) << "nothing else is sent";
  if (row.pings) {
    EXPECT_GE(pings, 3);
  } else {
    EXPECT_EQ(pings, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceNotifierTest,
    testing::Values(Case{"PathWatchdogPidUnset", false, nullptr, true},
                    Case{"AbstractNameWatchdogOfThisProcess", true, "self", true},
                    Case{"WatchdogOfAnotherProcess", false, "1", false}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

} // namespace
