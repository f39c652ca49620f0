// The local request client against small servers in this process (and one in a child process
// running as another user), each on a port the kernel picks on 127.0.0.1.
#include "../test_support.h"
#include "local_client/client.h"

#include <arpa/inet.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::agent::BoostClient;
using namespace std::chrono_literals;

// Long enough never to be reached by a working exchange; it only keeps a broken client from
// hanging the test run.
constexpr auto kGenerousTimeout = 10s;
// For the cases that are meant to run into the client's time limit.
constexpr auto kShortTimeout = 300ms;
constexpr auto kPauseBetweenPieces = 20ms;

using zeb_test::Fd;

// A socket bound to 127.0.0.1 on a port the kernel picks; listening when asked to.
int boundSocket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string portOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return std::to_string(ntohs(addr.sin_port));
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return; // the client has gone, as some cases intend
    }
    sent += static_cast<std::size_t>(n);
  }
}

// What one connection of the server does after it has read the request.
struct Script {
  std::vector<std::string> pieces; // written one after the other, with a pause between
  bool closeAfterPieces = false;   // otherwise the connection stays open until the client closes
};

// Serves one connection per script, in order, on a thread of its own; records each request.
class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), listener_(boundSocket(true)) {
    if (listener_.get() < 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string port() const { return portOf(listener_.get()); }

  // The bytes of every request read so far, one entry per connection.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

private:
  // Waits in short slices so that the destructor can end the thread whatever the client did.
  bool waitReadable(int fd) const {
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  void run() {
    for (const auto& script : scripts_) {
      if (!waitReadable(listener_.get())) {
        return;
      }
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) {
        return;
      }
      const int on = 1;
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      std::string request;
      char buffer[4096];
      while (!json::accept(request) && waitReadable(connection.get())) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(kPauseBetweenPieces);
        }
        sendAll(connection.get(), script.pieces[i]);
      }
      // Unless the script closes at once, hold the connection until the client lets it go.
      while (!script.closeAfterPieces && waitReadable(connection.get()) &&
             ::recv(connection.get(), buffer, sizeof(buffer), 0) > 0) {
      }
    }
  }

  const std::vector<Script> scripts_;
  Fd listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// What send made of the reply, as text that compares well and reads well in a failure.
std::string outcomeOfSend(BoostClient& client, const json& request) {
  try {
    return "reply " + client.send(request).dump();
  } catch (const json::parse_error&) {
    return "parse error";
  } catch (const boost::system::system_error& e) {
    return "system error: " + e.code().message();
  }
}

template <typename Error> std::string systemError(Error error) {
  return "system error: " + boost::system::error_code(error).message();
}

// {"status":"xxx..."} of exactly size bytes.
std::string replyOfSize(std::size_t size) {
  const std::string frame = R"({"status":""})";
  return R"({"status":")" + std::string(size - frame.size(), 'x') + R"("})";
}

const json kLookup = {{"type", "Lookup"}, {"name", "alice"}};

TEST(BoostClientTest, ReadsTheWholeReplyOrFailsWithTheRightError) {
  struct Case {
    const char* name;
    Script script;
    std::string expected;
    std::chrono::milliseconds timeout = kGenerousTimeout;
  };
  const std::string record =
      R"({"status":{"domain":"example.org","gid":40000,"uid":{"id":50123},"userId":"alice"}})";
  const std::vector<Case> cases = {
      {"one piece", {{R"({"status":true})"}}, R"(reply {"status":true})"},
      {"several pieces with pauses",
       {{R"({"sta)", R"(tus":{"domain":"exam)", R"(ple.org","gid":4000)",
         R"(0,"uid":{"id":50123},"userId":"alice"}})"}},
       "reply " + record},
      {"exactly 64 KiB", {{replyOfSize(64 * 1024)}}, "reply " + replyOfSize(64 * 1024)},
      {"one byte over 64 KiB",
       {{replyOfSize(64 * 1024 + 1)}},
       systemError(boost::asio::error::message_size)},
      {"never replies", {}, systemError(boost::asio::error::timed_out), kShortTimeout},
      {"half a reply, then nothing",
       {{R"({"status":)"}},
       systemError(boost::asio::error::timed_out),
       kShortTimeout},
      {"closes without replying", {{}, true}, systemError(boost::asio::error::eof)},
      {"closes after half a reply",
       {{R"({"status":)"}, true},
       systemError(boost::asio::error::eof)},
      // The connection stays open: bad bytes must fail at once, not wait for more. (Which bytes
      // are bad, and how a reply may be cut, is the reply reader's to tell: tested in memory.)
      {"not JSON", {{"hello"}}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script});
    BoostClient client(c.timeout);
    ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    EXPECT_EQ(outcomeOfSend(client, kLookup), c.expected);
    EXPECT_TRUE(client.close());
  }
}

TEST(BoostClientTest, RequestGoesOutAsItsCompactText) {
  struct Case {
    const char* name;
    json request;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"logout", {{"type", "Logout"}}, R"({"type":"Logout"})"},
      {"members in ascending key order",
       {{"username", "alice"}, {"type", "Login"}, {"password", "p w"}},
       R"({"password":"p w","type":"Login","username":"alice"})"},
      {"non-ASCII text as UTF-8",
       {{"type", "Lookup"}, {"name", "J\xC3\xB6rg"}},
       "{\"name\":\"J\xC3\xB6rg\",\"type\":\"Lookup\"}"},
      {"numbers and nesting",
       {{"type", "Timer"}, {"secs", 3}, {"x", {{"b", 1}, {"a", {}}}}},
       R"({"secs":3,"type":"Timer","x":{"a":null,"b":1}})"},
  };
  ASSERT_EQ(std::string(R"({"type":"Logout"})").size(), 17u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{{R"({"status":true})"}}});
    BoostClient client(kGenerousTimeout);
    ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    EXPECT_EQ(outcomeOfSend(client, c.request), R"(reply {"status":true})");
    client.close();
    EXPECT_EQ(server.requests(), std::vector<std::string>{c.bytes});
  }
}

TEST(BoostClientTest, ClientReusedAfterCloseConnectsAgainAndGetsTheNextReply) {
  ScriptedServer server({{{R"({"status":true})"}}, {{R"({"status":false})"}}});
  BoostClient client(kGenerousTimeout);

  ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
  EXPECT_EQ(outcomeOfSend(client, {{"type", "Logout"}}), R"(reply {"status":true})");
  EXPECT_TRUE(client.close());

  ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
  EXPECT_EQ(outcomeOfSend(client, {{"type", "OpenSession"}}), R"(reply {"status":false})");
  EXPECT_TRUE(client.close());

  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{R"({"type":"Logout"})", R"({"type":"OpenSession"})"}));
}

TEST(BoostClientTest, SendWithoutAConnectionFails) {
  BoostClient client(kGenerousTimeout);
  EXPECT_EQ(outcomeOfSend(client, kLookup), systemError(boost::asio::error::not_connected));
  EXPECT_TRUE(client.close());
  EXPECT_EQ(outcomeOfSend(client, kLookup), systemError(boost::asio::error::not_connected));
}

// Without a daemon: no exception, a false result and the error line on standard output.
TEST(BoostClientTest, NothingListeningMakesConnectReturnFalse) {
  // Bound but not listening: the port stays ours, and connecting to it is refused.
  Fd unused(boundSocket(false));
  ASSERT_GE(unused.get(), 0);
  BoostClient client(kGenerousTimeout);

  testing::internal::CaptureStdout();
  const bool connected = client.connect("127.0.0.1", portOf(unused.get()));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(connected);
  EXPECT_EQ(out, "boost client connect error : " +
                     boost::system::error_code(boost::asio::error::connection_refused).message() +
                     "\n");
}

// A busy daemon takes the connection late: its end waiting in the listen queue already has the
// listener's owner, so connecting succeeds at once and the wait for the reply is bounded.
TEST(BoostClientTest, ListenerThatNeverAcceptsIsConnectedAndTheReplyTimesOut) {
  Fd listener(boundSocket(true));
  ASSERT_GE(listener.get(), 0);
  BoostClient client(kShortTimeout);

  ASSERT_TRUE(client.connect("127.0.0.1", portOf(listener.get())));
  try {
    client.send({{"type", "Lookup"}});
    FAIL() << "a reply from nowhere";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::timed_out);
  }
}

TEST(BoostClientTest, UnknownServiceNameIsRaisedOutOfConnect) {
  BoostClient client(kGenerousTimeout);
  EXPECT_THROW(client.connect("127.0.0.1", "no-such-zeb-service"), boost::system::system_error);
}

// Nothing is resolved: a name in place of an address or a port is refused before any socket,
// whatever the host's name service would make of it.
TEST(BoostClientTest, NamesInPlaceOfAddressOrPortAreRaisedOutOfConnect) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "8549"},  {"ip6-localhost", "8549"}, {"", "8549"},
      {"127.0.0.1", "http"},  {"127.0.0.1", ""},         {"127.0.0.1", "0"},
      {"127.0.0.1", "65536"}, {"127.0.0.1", "-1"},       {"127.0.0.1", "80x"},
  };
  for (const auto& [host, port] : cases) {
    BoostClient client(kGenerousTimeout);
    EXPECT_THROW(client.connect(host, port), boost::system::system_error) << host << " " << port;
  }
}

// Connections that fill the accept queue of a listener that never accepts: once it is full,
// the kernel drops every further connection request and a connect waits.
std::deque<Fd> fillAcceptQueue(int listener) {
  sockaddr_in addr{};
  socklen_t length = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::deque<Fd> held;
  for (int i = 0; i < 64; ++i) {
    held.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(held.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd entry{held.back().get(), POLLOUT, 0};
    if (::poll(&entry, 1, 200) == 0) {
      return held;
    }
  }
  return {};
}

// A listener that never answers a connection request (as one of another user on the daemon's
// port with its queue full) costs a client the connect bound, not the reply bound.
TEST(BoostClientTest, ConnectingToAFullListenQueueEndsAtTheConnectBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"default bound", BoostClient::kConnectTimeout, 1900ms, 4s},
      {"bound given", 300ms, 250ms, 1500ms},
  };
  ASSERT_EQ(BoostClient::kConnectTimeout, 2s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const auto held = fillAcceptQueue(listener.get());
    ASSERT_FALSE(held.empty()) << "the accept queue never filled";

    std::ostringstream diagnostics;
    BoostClient client(BoostClient::kMaxTimeout, &diagnostics, c.connectTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect("127.0.0.1", portOf(listener.get())));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(diagnostics.str(),
              "boost client connect error : " +
                  boost::system::error_code(boost::asio::error::timed_out).message() + "\n");
  }
}

// Anyone may listen on the daemon's port while it is down. A server whose socket belongs to
// another user is refused before anything is sent to it.
TEST(BoostClientTest, ServerOwnedByAnotherUserIsRefusedAndReceivesNothing) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  constexpr uid_t kOtherUid = 65534;
  int fromChild[2];
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Reports its port (0: could not start), then,
    // after its one connection has ended, how many bytes it received.
    unsigned short port = 0;
    if (::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0) {
      const int listener = boundSocket(true);
      sockaddr_in addr{};
      socklen_t length = sizeof(addr);
      if (listener >= 0 &&
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
      }
      (void)!::write(fromChild[1], &port, sizeof(port));
      if (port != 0) {
        const int connection = ::accept(listener, nullptr, nullptr);
        std::size_t received = 0;
        char buffer[4096];
        ssize_t n = 0;
        while (connection >= 0 && (n = ::read(connection, buffer, sizeof(buffer))) > 0) {
          received += static_cast<std::size_t>(n);
        }
        (void)!::write(fromChild[1], &received, sizeof(received));
      }
    } else {
      (void)!::write(fromChild[1], &port, sizeof(port));
    }
    ::_exit(0);
  }
  ::close(fromChild[1]);
  Fd results(fromChild[0]);
  unsigned short port = 0;
  ASSERT_EQ(::read(results.get(), &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  if (port == 0) {
    ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "cannot change user here";
  }

  BoostClient client(kGenerousTimeout);
  testing::internal::CaptureStdout();
  const bool connected = client.connect("127.0.0.1", std::to_string(port));
  const std::string out = testing::internal::GetCapturedStdout();
  if (connected) {
    outcomeOfSend(client, kLookup); // what a client without the check would do
  }
  client.close();

  std::size_t received = 1;
  EXPECT_EQ(::read(results.get(), &received, sizeof(received)),
            static_cast<ssize_t>(sizeof(received)));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(connected);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(out, "boost client connect error : " +
                     boost::system::error_code(boost::asio::error::access_denied).message() + "\n");
}

} // namespace
