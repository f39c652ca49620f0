// The NSS module's kept connection against a stand-in daemon on a Unix socket of its own: which
// connection each look-up travels on when the connection is reused, closed by the daemon,
// inherited by a forked child or busy with another thread's look-up, and what a failure that is
// not a closed connection leaves behind.
#include "nss/kept_connection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvex::agent;
using nlohmann::json;

// What the stand-in daemon does with the requests of its connections.
struct Behaviour {
  // Closes each connection after its first reply, as the daemon closes an idle one.
  bool closeAfterReply = false;
  // Holds the reply to a request whose "hold" member is true.
  std::chrono::milliseconds hold{0};
  // Answers a request whose "garble" member is true with bytes that are not JSON.
  bool garble = false;
};

// Answers each request with {"status":{"connection":N,"request":K}}: the connection it came on
// (counted from 1 as they are accepted) and the request's number on that connection.
class StandInDaemon {
public:
  explicit StandInDaemon(Behaviour behaviour) : behaviour_(behaviour) {
    char folder[] = "/tmp/zeb-kept-XXXXXX";
    if (::mkdtemp(folder) == nullptr || ::chmod(folder, 0755) != 0) {
      throw std::runtime_error("no folder for the stand-in daemon");
    }
    folder_ = folder;
    path_ = folder_ + "/socket";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("the stand-in daemon cannot listen");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StandInDaemon() {
    stopping_ = true;
    acceptor_.join();
    for (auto& connection : connections_) {
      connection.join();
    }
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  const std::string& path() const { return path_; }
  int accepted() const { return accepted_; }

private:
  // Waits in short slices so that the destructor can end the threads whatever the client did.
  bool readable(int fd) const {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  void acceptLoop() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int number = ++accepted_;
        connections_.emplace_back([this, fd, number] { serve(fd, number); });
      }
    }
  }

  void serve(int fd, int connection) {
    std::string received;
    char buffer[4096];
    for (int request = 1; readable(fd);) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
      if (!json::accept(received)) {
        continue;
      }
      const auto asked = json::parse(received);
      received.clear();
      if (asked.value("hold", false)) {
        std::this_thread::sleep_for(behaviour_.hold);
      }
      const std::string reply =
          behaviour_.garble && asked.value("garble", false)
              ? std::string("{not json}")
              : json{{"status", {{"connection", connection}, {"request", request++}}}}.dump();
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || behaviour_.closeAfterReply) {
        break;
      }
    }
    ::close(fd);
  }

  Behaviour behaviour_;
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// {connection, request} of a reply.
std::pair<int, int> where(const std::optional<json>& reply) {
  if (!reply) {
    return {0, 0};
  }
  return {reply->at("status").at("connection").get<int>(),
          reply->at("status").at("request").get<int>()};
}

const json kLookup = {{"type", "Lookup"}, {"name", "alice@quorvex"}};

// The port is never tried: the socket is there.
KeptConnection keptTo(const StandInDaemon& daemon) {
  return KeptConnection(daemon.path(), "127.0.0.1", "1");
}

TEST(KeptConnectionTest, LookUpsOfOneProcessTravelOnOneConnection) {
  StandInDaemon daemon({});
  auto kept = keptTo(daemon);
  for (int request = 1; request <= 3; ++request) {
    EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, request));
  }
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST(KeptConnectionTest, AConnectionTheDaemonClosedIsReplacedAndTheLookUpAnswered) {
  StandInDaemon daemon({true});
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  // Let the daemon's close arrive before the next look-up, as after an idle minute.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(2, 1));
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(3, 1));
}

TEST(KeptConnectionTest, AReplyThatIsNotJsonIsTheCallersFailureAndDropsTheConnection) {
  Behaviour garbling;
  garbling.garble = true;
  StandInDaemon daemon(garbling);
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  auto garbled = kLookup;
  garbled["garble"] = true;
  EXPECT_ANY_THROW(kept.ask(garbled));
  // Asked once only, and the next look-up does not read what was left on the old connection.
  EXPECT_EQ(daemon.accepted(), 1);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(2, 1));
}

TEST(KeptConnectionTest, AThreadThatFindsTheConnectionBusyAsksOnItsOwn) {
  Behaviour holding;
  holding.hold = std::chrono::milliseconds(300);
  StandInDaemon daemon(holding);
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  auto held = kLookup;
  held["hold"] = true;
  std::pair<int, int> slow;
  std::thread holder([&] { slow = where(kept.ask(held)); });
  while (daemon.accepted() < 1) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Answered on a connection of its own while the kept one waits for the held reply.
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(2, 1));
  holder.join();
  EXPECT_EQ(slow, std::make_pair(1, 2));
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 3));
}

TEST(KeptConnectionTest, AForkedChildMakesItsOwnConnectionAndLeavesTheParentsAlone) {
  StandInDaemon daemon({});
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  const pid_t child = ::fork();
  if (child == 0) {
    // The child's first look-up is the first on a connection of its own.
    const bool own = where(kept.ask(kLookup)) == std::make_pair(2, 1);
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 2));
}

} // namespace
