// The NSS module's kept connection against a stand-in daemon on a Unix socket of its own: which
// connection each look-up travels on when the connection is reused, closed by the daemon,
// inherited by a forked child or busy with another thread's look-up, what a failure that is
// not a closed connection leaves behind, and that no forked child keeps a descriptor of them.
#include "nss/kept_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// This process's descriptors of sockets connected to the Unix socket at path.
std::vector<int> descriptorsTo(const std::string& path) {
  std::vector<int> found;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    if (entry->d_name[0] != '.' && fd != ::dirfd(folder) &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sun_family == AF_UNIX && path == peer.sun_path) {
      found.push_back(fd);
    }
  }
  ::closedir(folder);
  return found;
}

// Whether this process has no descriptor to the stand-in daemon: neither the numbers of the
// connections given (which a parent had) nor any other.
bool keepsNoConnection(const StandInDaemon& daemon, const std::vector<int>& parents) {
  bool none = descriptorsTo(daemon.path()).empty();
  for (const int fd : parents) {
    none = none && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
  }
  return none;
}

// Forks and runs check in the child: whether it held there.
bool inChild(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns once the daemon has accepted count connections and has had a moment to read what came
// on them.
void untilAccepted(const StandInDaemon& daemon, int count) {
  while (daemon.accepted() < count) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// {connection, request} of a reply.
std::pair<int, int> where(const std::optional<json>& reply) {
  if (!reply) {
    return {0, 0};
  }
  return {reply->at("status").at("connection").get<int>(),
          reply->at("status").at("request").get<int>()};
}

const json kLookup = {{"type", "Lookup"}, {"name", "alice@quorvex"}};
// A look-up whose reply a stand-in made with holding() holds back.
const json kHeldLookup = {{"type", "Lookup"}, {"name", "alice@quorvex"}, {"hold", true}};

Behaviour holding(std::chrono::milliseconds hold) {
  Behaviour behaviour;
  behaviour.hold = hold;
  return behaviour;
}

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
  StandInDaemon daemon(holding(std::chrono::milliseconds(300)));
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  std::pair<int, int> slow;
  std::thread holder([&] { slow = where(kept.ask(kHeldLookup)); });
  untilAccepted(daemon, 1);
  // Answered on a connection of its own while the kept one waits for the held reply.
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(2, 1));
  holder.join();
  EXPECT_EQ(slow, std::make_pair(1, 2));
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 3));
}

// The daemon authorised the kept connection as this process's user when it accepted it: a child,
// which may change its user, keeps no descriptor of it, nor does a program run by exec.
TEST(KeptConnectionTest, AForkedChildKeepsNoDescriptorOfTheParentsConnectionAndMakesItsOwn) {
  StandInDaemon daemon({});
  auto kept = keptTo(daemon);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 1));
  const auto parents = descriptorsTo(daemon.path());
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_NE(::fcntl(parents[0], F_GETFD) & FD_CLOEXEC, 0);
  // The child's first look-up is the first on a connection of its own.
  EXPECT_TRUE(inChild([&] {
    return keepsNoConnection(daemon, parents) && where(kept.ask(kLookup)) == std::make_pair(2, 1);
  }));
  EXPECT_EQ(descriptorsTo(daemon.path()), parents);
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 2));
}

TEST(KeptConnectionTest, AChildForkedDuringLookUpsInheritsNoneOfTheirConnections) {
  StandInDaemon daemon(holding(std::chrono::milliseconds(500)));
  auto kept = keptTo(daemon);
  // One thread waits on the kept connection, the other on a connection of its own.
  std::pair<int, int> first;
  std::pair<int, int> second;
  std::thread keeper([&] { first = where(kept.ask(kHeldLookup)); });
  untilAccepted(daemon, 1);
  std::thread other([&] { second = where(kept.ask(kHeldLookup)); });
  untilAccepted(daemon, 2);
  const auto parents = descriptorsTo(daemon.path());
  EXPECT_EQ(parents.size(), 2u);
  for (const int fd : parents) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_TRUE(inChild([&] { return keepsNoConnection(daemon, parents); }));
  keeper.join();
  other.join();
  EXPECT_EQ(first, std::make_pair(1, 1));
  EXPECT_EQ(second, std::make_pair(2, 1));
  EXPECT_EQ(where(kept.ask(kLookup)), std::make_pair(1, 2));
  EXPECT_EQ(descriptorsTo(daemon.path()).size(), 1u);
}

} // namespace
