// Who owns the other end of a loopback TCP connection: the kernel's connection tables as text,
// and live connections on this host (on ephemeral ports).
#include "../test_support.h"
#include "local_client/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorvex::agent::SocketOwner;
using Endpoint = SocketOwner::Endpoint;

Endpoint endpoint(const char* address, unsigned short port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

const char* const kTcpHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                               "retrnsmt   uid  timeout inode\n";
const char* const kTcp6Header =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row as the kernel prints it.
std::string row(int slot, const std::string& local, const std::string& remote, const char* state,
                unsigned uid, unsigned long inode) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, local.c_str(), remote.c_str(), state, uid, inode);
  return text;
}

// 127.0.0.1 as the kernel prints it on a little-endian host; 0x2165 is 8549, 0xA1B2 is 41394.
const std::string kServer = "0100007F:2165";
const std::string kClient = "0100007F:A1B2";
const Endpoint kServerEndpoint = endpoint("127.0.0.1", 8549);
const Endpoint kClientEndpoint = endpoint("127.0.0.1", 41394);

struct TableCase {
  const char* name;
  std::string table;
  Endpoint local;
  Endpoint remote;
  std::optional<uid_t> expected;
};

TEST(ParseProcNetTest, OwnerOfAnEstablishedLiveSocketOnly) {
  const std::string listener = row(0, kServer, "00000000:0000", "0A", 0, 999);
  const std::vector<TableCase> cases = {
      {"established with an inode",
       kTcpHeader + listener + row(1, kClient, kServer, "01", 1000, 12345), kClientEndpoint,
       kServerEndpoint, 1000},
      {"established, owned by root", kTcpHeader + row(0, kClient, kServer, "01", 0, 777),
       kClientEndpoint, kServerEndpoint, 0},
      {"established without an inode (closed by its owner)",
       kTcpHeader + row(0, kClient, kServer, "01", 1000, 0), kClientEndpoint, kServerEndpoint,
       std::nullopt},
      {"time-wait", kTcpHeader + row(0, kClient, kServer, "06", 0, 0), kClientEndpoint,
       kServerEndpoint, std::nullopt},
      {"fin-wait-2 with an inode", kTcpHeader + row(0, kClient, kServer, "05", 1000, 12345),
       kClientEndpoint, kServerEndpoint, std::nullopt},
      {"ends swapped", kTcpHeader + row(0, kClient, kServer, "01", 1000, 12345), kServerEndpoint,
       kClientEndpoint, std::nullopt},
      {"other port", kTcpHeader + row(0, "0100007F:A1B3", kServer, "01", 1000, 12345),
       kClientEndpoint, kServerEndpoint, std::nullopt},
      {"other address", kTcpHeader + row(0, "0200007F:A1B2", kServer, "01", 1000, 12345),
       kClientEndpoint, kServerEndpoint, std::nullopt},
      {"address in the other byte order",
       kTcpHeader + row(0, "7F000001:A1B2", kServer, "01", 1000, 12345), kClientEndpoint,
       kServerEndpoint, std::nullopt},
      {"only the listener", kTcpHeader + listener, kServerEndpoint, kClientEndpoint, std::nullopt},
      {"header only", kTcpHeader, kClientEndpoint, kServerEndpoint, std::nullopt},
      {"empty table", "", kClientEndpoint, kServerEndpoint, std::nullopt},
      {"short and garbled rows are skipped",
       kTcpHeader + std::string("   0: 0100007F:A1B2\n") +
           row(1, "ZZZZZZZZ:A1B2", kServer, "01", 5, 1) + row(2, kClient, kServer, "01", 42, 9),
       kClientEndpoint, kServerEndpoint, 42},
      {"ipv6 loopback",
       kTcp6Header + row(0, "00000000000000000000000001000000:2165",
                         "00000000000000000000000001000000:A1B2", "01", 1000, 4242),
       endpoint("::1", 8549), endpoint("::1", 41394), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketOwner::parseProcNet(c.table, c.local, c.remote), c.expected);
  }
}

// A server's end still in its listener's queue has no inode yet, and many kernels show it as
// owned by uid 0: its owner is the listener's, found by the listener's own row (bound to the
// address or to all addresses). Without such a listener, or in any other state, it does not count.
TEST(ParseProcNetTest, ServerEndWaitingToBeAcceptedHasTheListenersOwner) {
  const auto waiting = row(0, kServer, kClient, "01", 0, 0);
  const auto listenerOf = [](const std::string& local, unsigned uid, unsigned long inode) {
    return row(1, local, "00000000:0000", "0A", uid, inode);
  };
  const std::vector<TableCase> cases = {
      {"listener of another user", kTcpHeader + waiting + listenerOf(kServer, 1000, 999),
       kServerEndpoint, kClientEndpoint, 1000},
      {"listener of root", kTcpHeader + listenerOf(kServer, 0, 999) + waiting, kServerEndpoint,
       kClientEndpoint, 0},
      {"listener on all addresses", kTcpHeader + waiting + listenerOf("00000000:2165", 1000, 999),
       kServerEndpoint, kClientEndpoint, 1000},
      {"no listener", kTcpHeader + waiting, kServerEndpoint, kClientEndpoint, std::nullopt},
      {"listener on another port", kTcpHeader + waiting + listenerOf("0100007F:2166", 0, 999),
       kServerEndpoint, kClientEndpoint, std::nullopt},
      {"listener on another address", kTcpHeader + waiting + listenerOf("0200007F:2165", 0, 999),
       kServerEndpoint, kClientEndpoint, std::nullopt},
      {"listener closed", kTcpHeader + waiting + listenerOf(kServer, 0, 0), kServerEndpoint,
       kClientEndpoint, std::nullopt},
      {"closing", kTcpHeader + row(0, kServer, kClient, "06", 0, 0) + listenerOf(kServer, 0, 999),
       kServerEndpoint, kClientEndpoint, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketOwner::parseProcNet(c.table, c.local, c.remote, true), c.expected);
  }
  // Only a server's end is taken for its listener's.
  EXPECT_EQ(SocketOwner::parseProcNet(kTcpHeader + waiting + listenerOf(kServer, 0, 999),
                                      kServerEndpoint, kClientEndpoint),
            std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Live connections on 127.0.0.1, each on a port the kernel picks.

using zeb_test::Fd;

Endpoint localEndpoint(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Endpoint(boost::asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
}

Endpoint peerEndpoint(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Endpoint(boost::asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
}

int connectTo(const Endpoint& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string procNetTcp() {
  std::ifstream file("/proc/net/tcp");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class LiveSocketOwnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener_.get(), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
    server_ = localEndpoint(listener_.get());
  }

  Fd listener_;
  Endpoint server_;
};

TEST_F(LiveSocketOwnerTest, OpenConnectionIsOwnedByThisProcessUntilClosed) {
  Fd client(connectTo(server_));
  ASSERT_GE(client.get(), 0);
  Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  const Endpoint clientEnd = localEndpoint(client.get());

  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), getuid());
  EXPECT_EQ(SocketOwner::lookup(server_, clientEnd), getuid()) << "the accepted end";
  // The same answer from the text table, as a host without the diagnostics interface gives it.
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), clientEnd, server_), getuid());

  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), std::nullopt) << "after shutdown";
  client.reset();
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), std::nullopt) << "after close";
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), clientEnd, server_), std::nullopt);
}

// The server's end of a connection its listener has not accepted yet.
TEST_F(LiveSocketOwnerTest, ServerEndNotYetAcceptedIsTheListenersOwner) {
  Fd client(connectTo(server_));
  ASSERT_GE(client.get(), 0);
  const Endpoint clientEnd = localEndpoint(client.get());

  EXPECT_EQ(SocketOwner::lookup(server_, clientEnd, true), getuid());
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), server_, clientEnd, true), getuid());
  EXPECT_EQ(SocketOwner::lookup(server_, clientEnd), std::nullopt) << "not as a server's end";
}

TEST_F(LiveSocketOwnerTest, EndpointsWithoutAConnectionHaveNoOwner) {
  EXPECT_EQ(SocketOwner::lookup(endpoint("127.0.0.1", 1), server_), std::nullopt);
  EXPECT_EQ(SocketOwner::lookup(server_, endpoint("127.0.0.1", 1)), std::nullopt);
}

constexpr uid_t kOtherUid = 65534;

// A child process acting as kOtherUid: `act` runs there (async-signal-safe calls only) and
// returns a number >= 0 on success, which result() hands back. The child keeps its sockets until
// end(), or until the object goes. result() is nullopt when the child could not become that user.
class OtherUserProcess {
public:
  template <typename Act> explicit OtherUserProcess(Act act) {
    if (::pipe2(toChild_, O_CLOEXEC) != 0 || ::pipe2(fromChild_, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild_[1]);
      ::close(fromChild_[0]);
      const std::int32_t value = ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 ? act() : -2;
      (void)!::write(fromChild_[1], &value, sizeof(value));
      char ignored;
      (void)!::read(toChild_[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(toChild_[0]);
    ::close(fromChild_[1]);
    std::int32_t value = -1;
    if (pid_ > 0 && ::read(fromChild_[0], &value, sizeof(value)) == sizeof(value)) {
      value_ = value;
    }
    ::close(fromChild_[0]);
  }
  ~OtherUserProcess() { end(); }
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  std::optional<int> result() const {
    return value_ == -2 ? std::nullopt : std::optional<int>(value_);
  }

  // Lets the child exit, closing its sockets, and waits for it.
  void end() {
    if (pid_ > 0) {
      ::close(toChild_[1]);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  pid_t pid_ = -1;
  int value_ = -1;
};

// The netlink socket a client process keeps for its questions: the one open descriptor of that
// kind, or -1.
int keptDiagnosticsSocket() {
  int found = -1;
  for (int fd = 0; fd < 1024; ++fd) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK) {
      found = fd;
    }
  }
  return found;
}

// The process keeps its diagnostics socket between questions, but the program around the client
// owns the descriptor table: a descriptor it closed or filled with another file is never used
// (a question written into the program's pipe would corrupt it), and a forked child asks
// through a socket of its own without closing the parent's.
TEST_F(LiveSocketOwnerTest, KeptDiagnosticsSocketYieldsToTheProgramAndToForks) {
  Fd client(connectTo(server_));
  ASSERT_GE(client.get(), 0);
  Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const Endpoint clientEnd = localEndpoint(client.get());
  ASSERT_EQ(SocketOwner::lookup(clientEnd, server_), getuid());
  const int kept = keptDiagnosticsSocket();
  ASSERT_GE(kept, 0);

  // The program's own connection in the descriptor's place, with a byte waiting for it.
  Fd other(connectTo(server_));
  Fd otherPeer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(::send(otherPeer.get(), "x", 1, 0), 1);
  ASSERT_EQ(::dup2(other.get(), kept), kept);
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), getuid()) << "descriptor replaced";
  char byte = 0;
  EXPECT_EQ(::recv(kept, &byte, 1, MSG_DONTWAIT), 1) << "the program's byte was left to it";
  EXPECT_EQ(::recv(otherPeer.get(), &byte, 1, MSG_DONTWAIT), -1) << "nothing sent on it";
  ::close(kept);
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), getuid()) << "descriptor closed";

  const int parentSocket = keptDiagnosticsSocket();
  ASSERT_GE(parentSocket, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool answered = SocketOwner::lookup(clientEnd, server_) == getuid();
    ::_exit(answered && keptDiagnosticsSocket() != parentSocket ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own socket";
  EXPECT_EQ(keptDiagnosticsSocket(), parentSocket);
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), getuid()) << "the parent's, after the fork";
}

// A connection made by another user is reported with that user's uid, and no longer once that
// process has gone (its socket then reads as owned by uid 0 in the kernel's tables).
TEST_F(LiveSocketOwnerTest, ConnectionOfAnotherUserIsOwnedByThatUser) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  const auto port = server_.port();
  OtherUserProcess other([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
  });
  if (!other.result()) {
    GTEST_SKIP() << "cannot change user here";
  }
  ASSERT_EQ(other.result(), 0) << "the other user's connection failed";
  Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  const Endpoint clientEnd = peerEndpoint(accepted.get());

  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), kOtherUid);
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), clientEnd, server_), kOtherUid);

  other.end(); // the child exits, closing its socket
  EXPECT_EQ(SocketOwner::lookup(clientEnd, server_), std::nullopt);
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), clientEnd, server_), std::nullopt);
}

// A listener of another user that never accepts (an impostor on the daemon's port): the
// connections waiting in its queue are that user's, however the kernel shows them.
TEST(ForeignListenerTest, ConnectionWaitingInAnotherUsersQueueIsThatUsers) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  OtherUserProcess other([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return -1;
    }
    return static_cast<int>(ntohs(addr.sin_port));
  });
  if (!other.result()) {
    GTEST_SKIP() << "cannot change user here";
  }
  ASSERT_GT(*other.result(), 0) << "the other user could not listen";
  const Endpoint server = endpoint("127.0.0.1", static_cast<unsigned short>(*other.result()));
  Fd client(connectTo(server));
  ASSERT_GE(client.get(), 0);
  const Endpoint clientEnd = localEndpoint(client.get());

  EXPECT_EQ(SocketOwner::lookup(server, clientEnd, true), kOtherUid);
  EXPECT_EQ(SocketOwner::parseProcNet(procNetTcp(), server, clientEnd, true), kOtherUid);
}

} // namespace
