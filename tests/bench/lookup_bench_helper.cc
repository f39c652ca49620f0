// The timing side of lookup_bench.py: everything whose cost must not include an interpreter.
// lookup_bench.py compiles it with g++ into a temporary folder, so that it measures any build
// directory without going through CMake. Each mode prints one JSON object on standard output;
// times are in microseconds, "t" (absolute starts, when asked for) in seconds of CLOCK_MONOTONIC.
//
// Users are named PREFIX<5 digits>@DOMAIN with uid 50000 + index (index from 1).
//
//   helper [--socket PATH] MODE ...
//
//   helper nss DOMAIN FIRST COUNT SECONDS HITS [ref]     getpwnam_r through glibc, module forced;
//                                                        with ref, bare TCP and Unix exchanges
//                                                        timed in between
//   helper nss-sss DOMAIN FIRST COUNT SECONDS HITS [ref] the same through sssd's module
//   helper one NAME UID                            one getpwnam_r in a fresh process
//   helper spawn DOMAIN FIRST COUNT SECONDS        `helper one` in COUNT new processes
//   helper raw fresh|kept DOMAIN FIRST RANGE COUNT SECONDS [times]
//   helper rate DOMAIN FIRST RANGE SECONDS PROCS   look-ups/s, fresh connection each
//   helper echo fresh|kept COUNT SECONDS           loopback exchange with a trivial server
//   helper echo-rate SECONDS PROCS                 its exchanges/s, fresh connection each
//   helper startup AGENT RUNS SECONDS NAME         exec to listening, exec to first answer
//
// With --socket, raw, rate and startup ask the daemon on the Unix socket at PATH instead of its
// port, and echo and echo-rate serve the trivial exchange on a Unix socket at PATH.
#include "local_client/json_nesting.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nss.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kPort = 8549;
constexpr const char* kPrefix = "bench";
constexpr int kUidBase = 50000;
// A look-up the daemon has not answered in this long is counted as failed, so that a daemon
// that serializes requests behind a slow one still lets the run end.
constexpr int kReplyTimeoutMs = 10000;

using Clock = std::chrono::steady_clock;

// The Unix socket the exchanges go to, when --socket names one.
std::string g_socket;

double now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string userName(const std::string& domain, long index) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%05ld", index);
  return std::string(kPrefix) + digits + "@" + domain;
}

struct Samples {
  std::vector<double> us;
  std::vector<double> starts;
  long ok = 0;
  long failed = 0;

  void add(double start, double seconds, bool good) {
    us.push_back(seconds * 1e6);
    starts.push_back(start);
    (good ? ok : failed)++;
  }

  std::string json(bool withTimes = false) const {
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double fraction) {
      if (sorted.empty()) {
        return 0.0;
      }
      return sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * fraction))];
    };
    double total = 0;
    for (double v : sorted) {
      total += v;
    }
    char text[256];
    std::snprintf(text, sizeof(text),
                  "{\"n\":%zu,\"ok\":%ld,\"failed\":%ld,\"median\":%.2f,\"p99\":%.2f,"
                  "\"max\":%.2f,\"total\":%.2f",
                  sorted.size(), ok, failed, at(0.5), at(0.99), sorted.empty() ? 0 : sorted.back(),
                  total);
    std::string out = text;
    if (withTimes) {
      out += ",\"t\":[";
      for (size_t i = 0; i < us.size(); ++i) {
        std::snprintf(text, sizeof(text), "%s[%.6f,%.2f]", i ? "," : "", starts[i], us[i]);
        out += text;
      }
      out += "]";
    }
    return out + "}";
  }
};

// Whether text holds one whole JSON object or array (strings and escapes respected).
bool completeJson(const std::string& text) {
  quorvex::agent::JsonNesting nesting;
  for (const char c : text) {
    nesting.feed(c);
    if (nesting.closed()) {
      return true;
    }
  }
  return false;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unixAddress(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon's port, or the Unix socket when --socket names one.
int connectToServer() {
  return g_socket.empty() ? connectTo(kPort) : connectUnix(g_socket);
}

// Sends one request and reads one whole JSON reply into *reply; false on any failure or after
// kReplyTimeoutMs.
bool exchange(int fd, const std::string& request, std::string* reply) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  reply->clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  char buffer[65536];
  while (!completeJson(*reply)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      return false;
    }
    reply->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string lookupRequest(const std::string& name) {
  return "{\"type\":\"Lookup\",\"name\":\"" + name + "\"}";
}

bool foundUser(const std::string& reply) {
  return reply.find("\"userId\"") != std::string::npos;
}

// connect, send, read, close: what the modules do for every look-up.
bool freshLookup(const std::string& request) {
  const int fd = connectToServer();
  if (fd < 0) {
    return false;
  }
  std::string reply;
  const bool good = exchange(fd, request, &reply);
  ::close(fd);
  return good && foundUser(reply);
}

// The figures of nss mode as one JSON object; `between` runs after each distinct look-up, untimed.
std::string nssFigures(const char* service, const std::string& domain, long first, long count,
                       double seconds, long hits, const std::function<void()>& between) {
  __nss_configure_lookup("passwd", service);
  std::vector<char> buffer(16384);
  auto lookUp = [&](const std::string& name, long index) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    return error == 0 && result != nullptr &&
           result->pw_uid == static_cast<uid_t>(kUidBase + index);
  };
  Samples firstCall;
  Samples distinct;
  Samples hit;
  // The process's first call also loads the module; kept apart from the distinct names.
  double start = now();
  firstCall.add(start, now() - start, lookUp(userName(domain, first), first));
  const double deadline = now() + seconds;
  for (long i = first + 1; i < first + count && now() < deadline; ++i) {
    start = now();
    const bool good = lookUp(userName(domain, i), i);
    distinct.add(start, now() - start, good);
    if (between) {
      between();
    }
  }
  const std::string again = userName(domain, first);
  const double hitDeadline = now() + seconds;
  for (long i = 0; i < hits && now() < hitDeadline; ++i) {
    start = now();
    const bool good = lookUp(again, first);
    hit.add(start, now() - start, good);
  }
  // The short name: asked once, then found again under the name asked.
  const std::string shortName = again.substr(0, again.find('@'));
  lookUp(shortName, first);
  Samples shortHit;
  const double shortDeadline = now() + seconds;
  for (long i = 0; i < hits && now() < shortDeadline; ++i) {
    start = now();
    const bool good = lookUp(shortName, first);
    shortHit.add(start, now() - start, good);
  }
  return "{\"first\":" + firstCall.json() + ",\"distinct\":" + distinct.json() +
         ",\"hit\":" + hit.json() + ",\"short_hit\":" + shortHit.json() + "}";
}

int oneMode(const std::string& name, long uid) {
  const double start = now();
  __nss_configure_lookup("passwd", "zeb");
  char buffer[16384];
  passwd entry{};
  passwd* result = nullptr;
  const int error = ::getpwnam_r(name.c_str(), &entry, buffer, sizeof(buffer), &result);
  const double took = now() - start;
  const bool good = error == 0 && result != nullptr && result->pw_uid == static_cast<uid_t>(uid);
  std::printf("%.2f %d\n", took * 1e6, good ? 1 : 0);
  return good ? 0 : 1;
}

int spawnMode(const char* self, const std::string& domain, long first, long count, double seconds) {
  Samples process;
  Samples call;
  const double deadline = now() + seconds;
  for (long i = first; i < first + count && now() < deadline; ++i) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string name = userName(domain, i);
    const std::string uid = std::to_string(kUidBase + i);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("one"),
                    const_cast<char*>(name.c_str()), const_cast<char*>(uid.c_str()), nullptr};
    const double start = now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    ::close(out[1]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 1;
    std::string text;
    if (spawned == 0) {
      char chunk[256];
      for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
      }
      ::waitpid(pid, &status, 0);
    }
    const double took = now() - start;
    ::close(out[0]);
    const bool good = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    process.add(start, took, good);
    call.add(start, std::atof(text.c_str()) / 1e6, good);
  }
  std::printf("{\"process\":%s,\"first_call\":%s}\n", process.json().c_str(), call.json().c_str());
  return 0;
}

int rawMode(const std::string& how, const std::string& domain, long first, long range, long count,
            double seconds, bool withTimes) {
  Samples samples;
  const double deadline = now() + seconds;
  int kept = -1;
  std::string reply;
  for (long k = 0; k < count && now() < deadline; ++k) {
    const std::string request = lookupRequest(userName(domain, first + k % range));
    const double start = now();
    bool good = false;
    if (how == "fresh") {
      good = freshLookup(request);
    } else {
      if (kept < 0) {
        kept = connectToServer();
      }
      good = kept >= 0 && exchange(kept, request, &reply) && foundUser(reply);
      if (!good && kept >= 0) {
        ::close(kept);
        kept = -1;
      }
    }
    samples.add(start, now() - start, good);
  }
  if (kept >= 0) {
    ::close(kept);
  }
  std::printf("%s\n", samples.json(withTimes).c_str());
  return 0;
}

// PROCS processes each doing one exchange after the other for SECONDS; exchange(k) makes the
// k-th.
int rateOf(double seconds, int procs, long spread, const std::function<bool(long)>& exchange) {
  // Every child starts at the same instant, a little after all have been forked.
  const double begin = now() + 0.05 + 0.005 * procs;
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int p = 0; p < procs; ++p) {
    int out[2];
    if (::pipe(out) != 0) {
      return 1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      while (now() < begin) {
      }
      long ok = 0;
      long failed = 0;
      const double end = begin + seconds;
      for (long k = p * spread; now() < end; ++k) {
        (exchange(k) ? ok : failed)++;
      }
      char text[64];
      const int n = std::snprintf(text, sizeof(text), "%ld %ld %.6f", ok, failed, now() - begin);
      (void)!::write(out[1], text, static_cast<size_t>(n));
      ::_exit(0);
    }
    ::close(out[1]);
    children.push_back(pid);
    pipes.push_back(out[0]);
  }
  long ok = 0;
  long failed = 0;
  double longest = seconds;
  for (size_t i = 0; i < children.size(); ++i) {
    char text[64] = {};
    (void)!::read(pipes[i], text, sizeof(text) - 1);
    ::close(pipes[i]);
    ::waitpid(children[i], nullptr, 0);
    long o = 0;
    long f = 0;
    double took = 0;
    if (std::sscanf(text, "%ld %ld %lf", &o, &f, &took) == 3) {
      ok += o;
      failed += f;
      longest = std::max(longest, took);
    }
  }
  // The last look-up of a child may end after the window: the rate is over the longest child.
  std::printf("{\"ok\":%ld,\"failed\":%ld,\"seconds\":%.3f,\"rate\":%.1f}\n", ok, failed, longest,
              ok / longest);
  return 0;
}

int rateMode(const std::string& domain, long first, long range, double seconds, int procs) {
  return rateOf(seconds, procs, range / procs, [&](long k) {
    return freshLookup(lookupRequest(userName(domain, first + k % range)));
  });
}

// A server of the least work: one reply of a Lookup reply's size per request, one connection
// at a time, as the reference for what loopback TCP itself costs.
void echoServer(int listener) {
  const std::string answer =
      "{\"status\":{\"domain\":\"quorvex\",\"gid\":40000,\"uid\":{\"id\":50001},"
      "\"userId\":\"bench00001@quorvex\"}}";
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string request;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<size_t>(n));
      if (completeJson(request)) {
        request.clear();
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
          break;
        }
      }
    }
    ::close(fd);
  }
}

// The echo server in a child process: on a port of 127.0.0.1 the kernel picks, or on a Unix
// socket at `path` when one is given.
struct EchoServer {
  pid_t pid = -1;
  int port = 0;
  std::string path;
};

int echoListener(EchoServer& server) {
  if (!server.path.empty()) {
    ::unlink(server.path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(server.path);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
      return -1;
    }
    return listener;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  server.port = ntohs(address.sin_port);
  return listener;
}

bool startEcho(EchoServer& server) {
  const int listener = echoListener(server);
  if (listener < 0) {
    return false;
  }
  server.pid = ::fork();
  if (server.pid == 0) {
    echoServer(listener);
    ::_exit(0);
  }
  ::close(listener);
  return server.pid > 0;
}

void stopEcho(EchoServer& server) {
  if (server.pid > 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
  }
  if (!server.path.empty()) {
    ::unlink(server.path.c_str());
  }
}

int connectEcho(const EchoServer& server) {
  return server.path.empty() ? connectTo(server.port) : connectUnix(server.path);
}

// connect, send, read, close with the echo server.
bool echoOnce(const EchoServer& server, const std::string& request) {
  const int fd = connectEcho(server);
  if (fd < 0) {
    return false;
  }
  std::string reply;
  const bool good = exchange(fd, request, &reply);
  ::close(fd);
  return good;
}

// Runs the echo server (on the Unix socket --socket names, if any) for as long as body runs.
int withEchoServer(const std::function<int(const EchoServer&)>& body) {
  EchoServer server;
  server.path = g_socket;
  if (!startEcho(server)) {
    return 1;
  }
  const int status = body(server);
  stopEcho(server);
  return status;
}

int echoRateMode(double seconds, int procs) {
  const std::string request = lookupRequest(userName("quorvex", 1));
  return withEchoServer([&](const EchoServer& server) {
    return rateOf(seconds, procs, 0, [&](long) { return echoOnce(server, request); });
  });
}

int echoMode(const std::string& how, long count, double seconds) {
  return withEchoServer([&](const EchoServer& server) {
    const std::string request = lookupRequest(userName("quorvex", 1));
    Samples samples;
    const double deadline = now() + seconds;
    int kept = -1;
    std::string reply;
    for (long k = 0; k < count && now() < deadline; ++k) {
      const double start = now();
      bool good = false;
      if (how == "fresh") {
        good = echoOnce(server, request);
      } else {
        if (kept < 0) {
          kept = connectEcho(server);
        }
        good = kept >= 0 && exchange(kept, request, &reply);
      }
      samples.add(start, now() - start, good);
    }
    if (kept >= 0) {
      ::close(kept);
    }
    std::printf("%s\n", samples.json().c_str());
    return 0;
  });
}

// getpwnam_r as nss mode, with bare exchanges on loopback TCP and on a Unix socket timed in
// between ("ref_tcp", "ref_unix"): after every kReferenceBlock distinct look-ups, as many of
// each. References taken in the same seconds as the look-ups, so that their ratio holds whatever
// else the machine does meanwhile; in blocks, so that neither kind runs in the other's wake.
constexpr long kReferenceBlock = 50;

int nssMode(const char* service, const std::string& domain, long first, long count, double seconds,
            long hits, bool references) {
  if (!references) {
    std::printf("%s\n", nssFigures(service, domain, first, count, seconds, hits, {}).c_str());
    return 0;
  }
  EchoServer tcp;
  EchoServer local;
  local.path = "/tmp/zeb-bench-reference-" + std::to_string(::getpid()) + ".sock";
  if (!startEcho(tcp) || !startEcho(local)) {
    stopEcho(tcp);
    stopEcho(local);
    return 1;
  }
  const std::string request = lookupRequest(userName("quorvex", 1));
  Samples overTcp;
  Samples overUnix;
  long lookUps = 0;
  const auto exchanges = [&] {
    if (++lookUps % kReferenceBlock != 0) {
      return;
    }
    for (auto [server, samples] : {std::pair{&tcp, &overTcp}, std::pair{&local, &overUnix}}) {
      for (long i = 0; i < kReferenceBlock; ++i) {
        const double start = now();
        const bool good = echoOnce(*server, request);
        samples->add(start, now() - start, good);
      }
    }
  };
  std::string figures = nssFigures(service, domain, first, count, seconds, hits, exchanges);
  stopEcho(tcp);
  stopEcho(local);
  figures.pop_back();
  std::printf("%s,\"ref_tcp\":%s,\"ref_unix\":%s}\n", figures.c_str(), overTcp.json().c_str(),
              overUnix.json().c_str());
  return 0;
}

int startupMode(const char* agent, long runs, double seconds, const std::string& name) {
  Samples listening;
  Samples answered;
  const std::string request = lookupRequest(name);
  const double deadline = now() + seconds;
  for (long run = 0; run < runs && (run == 0 || now() < deadline); ++run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(agent), nullptr};
    const double start = now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, agent, &actions, nullptr, argv, environ) != 0) {
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const double giveUp = start + 30;
    bool up = false;
    while (now() < giveUp) {
      const int fd = connectToServer();
      if (fd >= 0) {
        listening.add(start, now() - start, true);
        ::close(fd);
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bool good = false;
    while (up && now() < giveUp && !good) {
      good = freshLookup(request);
      if (!good) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    answered.add(start, now() - start, good);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::printf("{\"listening\":%s,\"answered\":%s}\n", listening.json().c_str(),
              answered.json().c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--socket") {
    g_socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto num = [&](size_t i) { return std::atol(args.at(i).c_str()); };
  auto real = [&](size_t i) { return std::atof(args.at(i).c_str()); };
  try {
    const std::string mode = args.at(0);
    if (mode == "nss" || mode == "nss-sss") {
      return nssMode(mode == "nss" ? "zeb" : "sss", args.at(1), num(2), num(3), real(4), num(5),
                     args.size() > 6 && args[6] == "ref");
    }
    if (mode == "one") {
      return oneMode(args.at(1), num(2));
    }
    if (mode == "spawn") {
      return spawnMode(argv[0], args.at(1), num(2), num(3), real(4));
    }
    if (mode == "raw") {
      return rawMode(args.at(1), args.at(2), num(3), num(4), num(5), real(6),
                     args.size() > 7 && args[7] == "times");
    }
    if (mode == "rate") {
      return rateMode(args.at(1), num(2), num(3), real(4), static_cast<int>(num(5)));
    }
    if (mode == "echo") {
      return echoMode(args.at(1), num(2), real(3));
    }
    if (mode == "echo-rate") {
      return echoRateMode(real(1), static_cast<int>(num(2)));
    }
    if (mode == "startup") {
      return startupMode(args.at(1).c_str(), num(2), real(3), args.at(4));
    }
  } catch (const std::out_of_range&) {
  }
  std::fprintf(stderr, "usage: see the comment at the top of lookup_bench_helper.cc\n");
  return 2;
}
