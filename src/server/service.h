// The local request server: accepts connections on 127.0.0.1:8549 and on the Unix socket
// /run/zeb-agent/socket (or on the listening sockets the service manager hands over) and answers
// one JSON request per receive with one JSON reply. Both listeners lead to the same sessions,
// caps, per-caller limits and deadlines; only the way the caller's uid is learnt differs (the
// kernel's socket tables for TCP, the peer's credentials for the Unix socket).
//
// Accepts, receives and replies run asynchronously on the thread of the system I/O context,
// which also answers every request that needs no network exchange and no command (above all
// the look-ups the cache can answer). The others run on a small pool of request workers and
// their replies come back to that thread, so no caller can stall another: each unprivileged
// caller has only a few requests on the workers at a time, replies are written with a
// deadline, idle connections are closed, and connections beyond the caps are refused. A
// connection has one request in hand at a time, so its replies keep their order.
#pragma once

#include "core/client_export.h"
#include "core/io_context.h"
#include "local_client/daemon_socket.h"
#include "local_client/socket_owner.h"
#include "server/caller_queue.h"
#include "server/connection_limits.h"
#include "server/sign_in_rate_limit.h"
#include "server/socket_activation.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quorvex::agent {

class HandlerMap;
class LookupLane;
struct RequestType;

// What the bytes of one receive from a client owned by callerUid (nullopt: unknown) call for, as
// the request table says: the reply when it is known at once, or else the request, to be handled
// by the registry where its type runs. Bytes that are not one JSON value get "malformed
// request"; a request of a type only root may send, from anyone but root, gets "permission
// denied".
struct RoutedRequest {
  std::optional<nlohmann::json> reply;
  nlohmann::json request;
  // The request's row; set whenever there is no reply yet.
  const RequestType* type;
};
RoutedRequest answerRequest(HandlerMap& registry, std::string_view bytes,
                            std::optional<uid_t> callerUid);

// A reply as written to the client: compact JSON, bytes that are not UTF-8 replaced.
std::string replyText(const nlohmann::json& reply);

// Told of each reply written to a client, on the request server's thread: the request's row
// (nullptr: no known type), when its request arrived, and the reply's text.
using ReplyObserver = std::function<void(
    const RequestType* row, std::chrono::steady_clock::time_point arrived, std::string_view reply)>;

// A new listening socket on `endpoint` (address reuse on); the descriptor is the caller's.
template <typename Acceptor>
int listenOn(IOContext& ioc, const typename Acceptor::endpoint_type& endpoint) {
  Acceptor acceptor(ioc.get());
  acceptor.open(endpoint.protocol());
  acceptor.set_option(typename Acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(Acceptor::max_listen_connections);
  return acceptor.release();
}

// The request server's listeners, opened before the parts that answer requests are made, so
// that clients that come during the start-up wait in the listening queues: the port on the
// loopback address, then the Unix socket at socketPath (see openLocalListener), each unless
// `inherited` (the service manager's) holds it already. The port is bound first: a second daemon
// stops there, leaving the first one's socket alone. A failure on the port is raised as
// boost::system::system_error, one on the socket as std::runtime_error.
ZEB_EXPORT InheritedListeners openListeners(IOContext& ioc, short port,
                                            InheritedListeners inherited,
                                            const std::string& socketPath = kDaemonSocketPath);

template <typename Acceptor> class ServiceImpl {
public:
  // Listens on `endpoint`, or on `inherited` (a listening socket of the endpoint's protocol)
  // when there is one.
  ServiceImpl(IOContext& ioc, typename Acceptor::endpoint_type&& endpoint,
              std::optional<int> inherited)
      : acceptor_(ioc.get()) {
    acceptor_.assign(endpoint.protocol(),
                     inherited ? *inherited : listenOn<Acceptor>(ioc, endpoint));
  }
  virtual ~ServiceImpl() = default;
  ServiceImpl(const ServiceImpl&) = delete;
  ServiceImpl& operator=(const ServiceImpl&) = delete;

  virtual void accept() = 0;

protected:
  Acceptor acceptor_;
};

class ZEB_EXPORT BoostServiceImpl : public ServiceImpl<boost::asio::ip::tcp::acceptor> {
public:
  // How long a reply may take to be taken by the client, and a connection may wait for its
  // next request.
  static constexpr std::chrono::seconds kReplyDeadline{10};
  static constexpr std::chrono::seconds kIdleLimit{60};
  // Request workers, and how many requests one unprivileged caller may have on them at once; the
  // same number of look-ups at once on the look-up lane.
  static constexpr int kWorkers = 4;
  static constexpr std::size_t kWorkersPerCaller = 2;

  // Listens on the loopback address only and on the Unix socket at socketPath (see
  // openLocalListener), or on the listeners the service manager passed, if any. A failure on the
  // port is raised as boost::system::system_error, one on the socket as std::runtime_error.
  // Requests are handled by `registry`, look-ups that ask the network on `lookupLane`; both must
  // outlive the server.
  BoostServiceImpl(IOContext& ioc, HandlerMap& registry, LookupLane& lookupLane, short port,
                   InheritedListeners inherited = {},
                   const std::string& socketPath = kDaemonSocketPath);
  // Out of line: the sockets and timers go with the library's own networking code.
  ~BoostServiceImpl() override;
  // Starts an accept on each listener that has none pending.
  void accept() override;
  // The beginning of the daemon's stop: both listeners close, a connection waiting for its next
  // request closes, and one whose request is in hand closes once its reply is written; requests
  // still waiting for a worker are not started. Request server's thread only.
  void stopAccepting();
  // Who is told of each reply written; set before the server starts.
  void observeReplies(ReplyObserver observer) { replyObserver_ = std::move(observer); }
  // Lets the requests running on the workers finish (their replies go back to the request
  // server's thread), leaves those not started undone, and ends the workers' threads. Not on a
  // worker.
  void finishWorkers() { workers_.stop(); }

  // A connection of either listener.
  using Socket = boost::asio::generic::stream_protocol::socket;

  class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Socket socket, std::optional<uid_t> callerUid, BoostServiceImpl& server);
    ~Session();
    void start();
    void read();
    // Writes the reply of the request in hand, then waits for the next one.
    void reply(std::string text);
    // Whether the client has closed its end (or the connection broke) while its request waited.
    bool peerGone();
    std::optional<uid_t> callerUid() const { return callerUid_; }

  private:
    void onRead(const boost::system::error_code& ec, std::size_t size);
    void onWrite(const boost::system::error_code& ec, std::size_t size);
    // The connection is closed if the current wait (for a request or for the reply to be
    // taken) lasts beyond `limit`.
    void armDeadline(std::chrono::steady_clock::duration limit);
    void disarmDeadline();

    friend class BoostServiceImpl;

    std::array<char, 4096> data_{};
    // Whether the connection waits for its next request (rather than for its reply to be made
    // or taken).
    bool reading_ = false;
    Socket socket_;
    // When the current wait ends the connection; checked by the server's sweep.
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::string replyText_;
    // The request in hand: when it arrived, and its row.
    std::chrono::steady_clock::time_point arrived_{};
    const RequestType* type_ = nullptr;
    // Who owns the client's end, learnt right after accept, before anything is read.
    std::optional<uid_t> callerUid_;
    BoostServiceImpl& server_;
  };

private:
  // A request waiting for, or running on, a worker.
  struct Pending {
    std::shared_ptr<Session> session;
    nlohmann::json request;
  };

  void onAccept(const boost::system::error_code& ec, Socket socket, std::optional<uid_t> callerUid);
  void retryAccept();
  void refuse(std::optional<uid_t> callerUid);
  // Where a request that cannot be answered at once runs: the request workers, or (a look-up
  // the cache cannot answer) the look-up lane, apart from every other request. When every thread
  // of the lane is busy, a look-up waits for one as long as its handler says (the link to the
  // backend is up), in arrival order, and fails as busy if none comes free in time; otherwise it
  // is answered at once without the backend.
  enum class Lane { Workers, Lookups };

  // A look-up on the lane, shared by its task, what follows it and its deadline.
  struct LaneLookup {
    Pending pending;
    std::string text;
    // Its client had gone when a thread took it after a wait: nothing was asked.
    bool clientGone = false;
  };

  void runOnWorker(std::shared_ptr<Session> session, nlohmann::json request,
                   const RequestType& type);
  void start(Lane lane, Pending pending);
  // Handles the request, then has its reply written on the server's thread and the caller's next
  // request of the lane started.
  std::function<void()> handledThenReplied(Pending pending, Lane lane);
  // Has the reply written on the server's thread, then the caller's next request of the lane
  // started.
  void replyOnServerThread(Lane lane, std::shared_ptr<Session> session, std::string text);
  // The same, on the server's thread.
  void replyNow(Lane lane, std::shared_ptr<Session> session, std::string text);
  void startLookup(std::shared_ptr<LaneLookup> lookup);
  // The look-up's handling on a thread of the lane; one that may have waited for its thread first
  // checks that its client is still there.
  std::function<void()> lookupTask(std::shared_ptr<LaneLookup> lookup, bool mayWait);
  // What follows on the lane's thread once it is free: the reply goes back to the server's thread.
  std::function<void()> lookupDone(std::shared_ptr<LaneLookup> lookup);
  // No thread came free in time: the look-up is answered from the cache if it now knows the
  // user, without the backend if the link has gone down, and else fails as busy.
  void lookupWaitOver(LaneLookup& lookup);
  // The timer drops the look-ups whose wait has run out; it is set only while one waits, for the
  // earliest deadline.
  void awaitLookupDeadline(std::chrono::steady_clock::time_point until);
  // One of the caller's requests on the lane has finished: starts its next one, if any.
  void startNext(Lane lane, std::optional<uid_t> callerUid);
  void release(std::optional<uid_t> callerUid) { limits_.release(callerUid); }
  // Deadlines are checked once a second by one timer for every connection, instead of a timer
  // re-armed at each read and write: a look-up then costs no timer system calls. A connection
  // thus ends up to a second after its deadline.
  void track(Session* session);
  void untrack(Session* session);
  void sweep();

  IOContext& ioc_;
  HandlerMap& registry_;
  LookupLane& lookupLane_;
  // The port's own address, which is every TCP connection's local end, and the peer of the
  // connection being accepted there.
  boost::asio::ip::tcp::endpoint localEndpoint_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::local::stream_protocol::acceptor localAcceptor_;
  // Whether each listener has an accept pending.
  bool tcpAccepting_ = false;
  bool localAccepting_ = false;
  // Spaces out accepts after a failure (out of descriptors, say) instead of spinning.
  boost::asio::steady_timer retryTimer_;
  // The open connections, for the sweep; it runs while there are any.
  std::unordered_set<Session*> sessions_;
  boost::asio::steady_timer sweepTimer_;
  bool sweeping_ = false;
  ConnectionLimits limits_;
  // Tells who owns each accepted connection's other end.
  SocketOwner owners_;
  CallerQueue<Pending> queue_;
  CallerQueue<Pending> lookups_;
  boost::asio::steady_timer lookupTimer_;
  bool lookupTimerSet_ = false;
  SignInRateLimit signIns_;
  // Set by stopAccepting.
  bool stopping_ = false;
  ReplyObserver replyObserver_;
  // Refused connections are logged once per interval, with the count since the last line.
  std::chrono::steady_clock::time_point lastRefusalLine_{};
  std::size_t refusedSinceLine_ = 0;
  IOContext workers_;
};

template <typename Impl> class Service {
public:
  template <typename... Args>
  explicit Service(IOContext& ioc, Args&&... args)
      : impl_(std::make_unique<Impl>(ioc, std::forward<Args>(args)...)), ioc_(ioc) {}

  ZEB_EXPORT void start();
  // See BoostServiceImpl.
  ZEB_EXPORT void stopAccepting();
  ZEB_EXPORT void finishWorkers();
  ZEB_EXPORT void observeReplies(ReplyObserver observer);

private:
  std::unique_ptr<Impl> impl_;
  IOContext& ioc_;
};

extern template class Service<BoostServiceImpl>;

} // namespace quorvex::agent
