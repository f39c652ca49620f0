#include "server/service.h"

#include "core/bounded_json.h"
#include "core/log.h"
#include "local_client/protocol.h"
#include "local_client/socket_owner.h"
#include "server/local_listener.h"
#include "server/request_table.h"
#include "server/service_handlers.h"
#include "sign_in/lookup_lane.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <cerrno>

namespace quorvex::agent {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Refused connections come in floods: one log line per interval at most.
constexpr auto kRefusalLineInterval = std::chrono::seconds(10);

std::string callerName(std::optional<uid_t> callerUid) {
  return callerUid ? std::to_string(*callerUid) : std::string("unknown");
}

// Whether the client of a connection has closed its end (or the connection broke); reads
// nothing. Touches no object, only the descriptor: it may be asked on any thread.
bool peerClosed(int client) {
  char byte = 0;
  const auto n = ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

RoutedRequest answerRequest(HandlerMap& registry, std::string_view bytes,
                            std::optional<uid_t> callerUid) {
  auto request = parseBoundedJson(bytes, kMaxRequestBytes);
  if (request.is_discarded()) {
    LOG(debug) << "BoostService Session received " << bytes.size() << " bytes that are not JSON";
    return {Verdict::failure(FailureKind::Malformed).toJson(), {}, nullptr};
  }
  const bool typed = request.is_object() && request.contains("type");
  const nlohmann::json type = typed ? request["type"] : nlohmann::json();
  LOG(debug) << "BoostService Session received msg[type]: " << type;
  const auto* row = type.is_string() ? findRequestType(type.get<std::string>()) : nullptr;
  if (row != nullptr && row->sender == Sender::Root && callerUid != 0u) {
    LOG(warning) << "refused " << type << " from uid " << callerName(callerUid);
    return {Verdict::failure(FailureKind::PermissionDenied).toJson(), {}, nullptr};
  }
  // A request of no type, or of no known type, fails at once; a background task is queued at once.
  if (row == nullptr || row->runs == Runs::TaskQueue) {
    return {registry.handle(request), {}, row};
  }
  if (row->runs == Runs::LookupLane) {
    if (auto reply = registry.answerAtOnce(request)) {
      return {std::move(reply), {}, row};
    }
  }
  return {std::nullopt, std::move(request), row};
}

std::string replyText(const nlohmann::json& reply) {
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InheritedListeners openListeners(IOContext& ioc, short port, InheritedListeners inherited,
                                 const std::string& socketPath) {
  if (!inherited.tcp) {
    inherited.tcp = listenOn<tcp::acceptor>(
        ioc, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  }
  if (!inherited.local) {
    inherited.local = openLocalListener(socketPath);
  }
  return inherited;
}

// The port is bound before the socket is touched: a second daemon stops at the port, leaving the
// first one's socket alone.
BoostServiceImpl::BoostServiceImpl(IOContext& ioc, HandlerMap& registry, LookupLane& lookupLane,
                                   short port, InheritedListeners inherited,
                                   const std::string& socketPath)
    : ServiceImpl(
          ioc, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
          inherited.tcp),
      ioc_(ioc), registry_(registry), lookupLane_(lookupLane),
      localEndpoint_(acceptor_.local_endpoint()),
      localAcceptor_(ioc.get(), asio::local::stream_protocol(),
                     inherited.local ? *inherited.local : openLocalListener(socketPath)),
      retryTimer_(ioc.get()), sweepTimer_(ioc.get()),
      limits_(ConnectionLimits::capsFor(ConnectionLimits::raiseDescriptorLimit())),
      queue_(kWorkersPerCaller), lookups_(kWorkersPerCaller), lookupTimer_(ioc.get()),
      workers_(kWorkers, false) {}

BoostServiceImpl::~BoostServiceImpl() = default;

void BoostServiceImpl::accept() {
  LOG(trace) << "accept"
             << " called";
  if (stopping_) {
    return;
  }
  if (!tcpAccepting_) {
    tcpAccepting_ = true;
    // The peer's address comes with the connection: the owner check needs no more questions.
    acceptor_.async_accept(peer_, [this](const boost::system::error_code& ec, tcp::socket socket) {
      tcpAccepting_ = false;
      // Asked right after accept, before anything is read.
      const auto caller = ec ? std::nullopt : owners_.ownerOf(peer_, localEndpoint_);
      onAccept(ec, Socket(std::move(socket)), caller);
    });
  }
  if (!localAccepting_) {
    localAccepting_ = true;
    localAcceptor_.async_accept(
        [this](const boost::system::error_code& ec, asio::local::stream_protocol::socket socket) {
          localAccepting_ = false;
          // The kernel names the peer of a Unix connection itself.
          const auto caller = ec ? std::nullopt : peerUid(socket.native_handle());
          onAccept(ec, Socket(std::move(socket)), caller);
        });
  }
}

void BoostServiceImpl::onAccept(const boost::system::error_code& ec, Socket socket,
                                std::optional<uid_t> callerUid) {
  if (stopping_) {
    return;
  }
  if (ec) {
    LOG(error) << "BoostService error : " << ec.message();
    retryAccept();
    return;
  }
  if (limits_.admit(callerUid)) {
    std::make_shared<Session>(std::move(socket), callerUid, *this)->start();
  } else {
    refuse(callerUid);
  }
  accept();
}

// Closing a connection only ends its pending read with an error, later: no session goes away
// while the set is walked. Under socket activation only the daemon's copies of the listeners
// close: the service manager's keep the connections that come meanwhile for the next start.
void BoostServiceImpl::stopAccepting() {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  localAcceptor_.close(ignored);
  retryTimer_.cancel();
  for (auto* session : sessions_) {
    if (session->reading_) {
      session->socket_.close(ignored);
    }
  }
}

// The listener whose accept failed is tried again after a pause; the other one goes on.
void BoostServiceImpl::retryAccept() {
  if (retryTimer_.expiry() > std::chrono::steady_clock::now()) {
    return; // a retry is already set
  }
  retryTimer_.expires_after(kAcceptRetryDelay);
  retryTimer_.async_wait([this](const boost::system::error_code&) { accept(); });
}

void BoostServiceImpl::refuse(std::optional<uid_t> callerUid) {
  ++refusedSinceLine_;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLine_ < kRefusalLineInterval) {
    return;
  }
  LOG(warning) << "too many connections: refused " << refusedSinceLine_
               << " since the last report, the last from uid " << callerName(callerUid) << " ("
               << limits_.open() << " open)";
  lastRefusalLine_ = now;
  refusedSinceLine_ = 0;
}

void BoostServiceImpl::track(Session* session) {
  sessions_.insert(session);
  if (!sweeping_) {
    sweeping_ = true;
    sweepTimer_.expires_after(std::chrono::seconds(1));
    sweepTimer_.async_wait([this](const boost::system::error_code&) { sweep(); });
  }
}

void BoostServiceImpl::untrack(Session* session) {
  sessions_.erase(session);
}

// Closing a connection only ends its pending read or write with an error, later: no session
// goes away while the set is walked.
void BoostServiceImpl::sweep() {
  const auto now = std::chrono::steady_clock::now();
  for (auto* session : sessions_) {
    if (session->deadline_ <= now) {
      session->disarmDeadline();
      boost::system::error_code ignored;
      session->socket_.close(ignored);
    }
  }
  if (sessions_.empty()) {
    sweeping_ = false;
    return;
  }
  sweepTimer_.expires_after(std::chrono::seconds(1));
  sweepTimer_.async_wait([this](const boost::system::error_code&) { sweep(); });
}

void BoostServiceImpl::runOnWorker(std::shared_ptr<Session> session, nlohmann::json request,
                                   const RequestType& type) {
  const auto caller = session->callerUid();
  if (type.runs == Runs::LookupLane) {
    if (auto now = lookups_.submit(caller, Pending{std::move(session), std::move(request)})) {
      start(Lane::Lookups, std::move(*now));
    }
    return;
  }
  if (type.rateLimited && !signIns_.admit(caller, SignInRateLimit::Clock::now())) {
    if (signIns_.firstRefusal(caller)) {
      LOG(warning) << "too many sign-in requests from uid " << callerName(caller)
                   << ": refusing them for now";
    }
    session->reply(replyText(Verdict::failure(FailureKind::TooManySignIns).toJson()));
    return;
  }
  if (auto now = queue_.submit(caller, Pending{std::move(session), std::move(request)})) {
    start(Lane::Workers, std::move(*now));
  }
}

// The session goes back to the request server's thread with the reply, so that it is only ever
// used, and released, there; then the next request of the caller's waiting in `queue` starts.
std::function<void()> BoostServiceImpl::handledThenReplied(Pending pending, Lane lane) {
  return [this, lane, pending = std::move(pending)]() mutable {
    replyOnServerThread(lane, std::move(pending.session),
                        replyText(registry_.handle(pending.request)));
  };
}

void BoostServiceImpl::replyOnServerThread(Lane lane, std::shared_ptr<Session> session,
                                           std::string text) {
  asio::post(ioc_.get(),
             [this, lane, session = std::move(session), text = std::move(text)]() mutable {
               replyNow(lane, std::move(session), std::move(text));
             });
}

void BoostServiceImpl::replyNow(Lane lane, std::shared_ptr<Session> session, std::string text) {
  const auto caller = session->callerUid();
  session->reply(std::move(text));
  session.reset();
  startNext(lane, caller);
}

void BoostServiceImpl::start(Lane lane, Pending pending) {
  if (lane == Lane::Workers) {
    asio::post(workers_.get(), handledThenReplied(std::move(pending), lane));
    return;
  }
  startLookup(std::make_shared<LaneLookup>(LaneLookup{std::move(pending), {}, false}));
}

// The reply goes back once the look-up's thread is free again: a caller that sends its next
// look-up as soon as it has the reply must find that thread free, not wait because its own
// previous look-up still held it.
void BoostServiceImpl::startLookup(std::shared_ptr<LaneLookup> lookup) {
  if (lookupLane_.tryRun(lookupTask(lookup, false), lookupDone(lookup))) {
    return;
  }
  auto& request = lookup->pending.request;
  const auto limit = registry_.waitForNetwork(request);
  if (!limit) {
    LOG(debug) << "every look-up thread is busy: answered without the backend";
    replyNow(Lane::Lookups, std::move(lookup->pending.session),
             replyText(registry_.answerWithoutNetwork(request)));
    return;
  }
  const auto until = std::chrono::steady_clock::now() + *limit;
  switch (lookupLane_.runOrWait(lookupTask(lookup, true), lookupDone(lookup), until,
                                [this, lookup] { lookupWaitOver(*lookup); })) {
  case LookupLane::Placed::Running:
    return;
  case LookupLane::Placed::Waiting:
    LOG(debug) << "every look-up thread is busy: the look-up waits for one";
    awaitLookupDeadline(until);
    return;
  case LookupLane::Placed::Refused:
    lookupWaitOver(*lookup);
    return;
  }
}

std::function<void()> BoostServiceImpl::lookupTask(std::shared_ptr<LaneLookup> lookup,
                                                   bool mayWait) {
  // Taken here, on the server's thread. The connection stays open while its request is in hand
  // (no deadline is armed meanwhile), so the descriptor is still the client's when the task runs.
  const int client = lookup->pending.session->socket_.native_handle();
  return [this, lookup = std::move(lookup), mayWait, client] {
    if (mayWait && peerClosed(client)) {
      lookup->clientGone = true;
      return;
    }
    lookup->text = replyText(registry_.handle(lookup->pending.request));
  };
}

std::function<void()> BoostServiceImpl::lookupDone(std::shared_ptr<LaneLookup> lookup) {
  return [this, lookup = std::move(lookup)] {
    asio::post(ioc_.get(), [this, lookup] {
      auto session = std::move(lookup->pending.session);
      if (!lookup->clientGone) {
        replyNow(Lane::Lookups, std::move(session), std::move(lookup->text));
        return;
      }
      const auto caller = session->callerUid();
      LOG(debug) << "dropped a waiting look-up of uid " << callerName(caller)
                 << ": its client has gone";
      session.reset();
      startNext(Lane::Lookups, caller);
    });
  };
}

void BoostServiceImpl::lookupWaitOver(LaneLookup& lookup) {
  auto& request = lookup.pending.request;
  auto session = std::move(lookup.pending.session);
  // Another look-up may have taught the cache this user meanwhile, or the link gone down.
  if (auto known = registry_.answerAtOnce(request)) {
    replyNow(Lane::Lookups, std::move(session), replyText(*known));
  } else if (!registry_.waitForNetwork(request)) {
    LOG(debug) << "the link went down while a look-up waited: answered without the backend";
    replyNow(Lane::Lookups, std::move(session), replyText(registry_.answerWithoutNetwork(request)));
  } else {
    LOG(warning) << "no look-up thread came free in time: answered \""
                 << wireText(FailureKind::LookupsBusy) << "\"";
    replyNow(Lane::Lookups, std::move(session),
             replyText(Verdict::failure(FailureKind::LookupsBusy).toJson()));
  }
}

void BoostServiceImpl::awaitLookupDeadline(std::chrono::steady_clock::time_point until) {
  if (lookupTimerSet_ && lookupTimer_.expiry() <= until) {
    return;
  }
  lookupTimerSet_ = true;
  lookupTimer_.expires_at(until);
  lookupTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      return; // set again, for an earlier deadline
    }
    lookupTimerSet_ = false;
    if (const auto next = lookupLane_.expire(std::chrono::steady_clock::now())) {
      awaitLookupDeadline(*next);
    }
  });
}

void BoostServiceImpl::startNext(Lane lane, std::optional<uid_t> callerUid) {
  // Once the daemon stops, requests not started stay so.
  if (stopping_) {
    return;
  }
  auto& queue = lane == Lane::Workers ? queue_ : lookups_;
  for (auto next = queue.finished(callerUid); next; next = queue.finished(callerUid)) {
    // A request whose client gave up while it waited is not worth a thread.
    if (!next->session->peerGone()) {
      start(lane, std::move(*next));
      return;
    }
    LOG(debug) << "dropped a waiting request of uid " << callerName(callerUid)
               << ": its client has gone";
  }
}

BoostServiceImpl::Session::Session(Socket socket, std::optional<uid_t> callerUid,
                                   BoostServiceImpl& server)
    : socket_(std::move(socket)), callerUid_(callerUid), server_(server) {
  server_.track(this);
}

BoostServiceImpl::Session::~Session() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  server_.untrack(this);
  server_.release(callerUid_);
}

void BoostServiceImpl::Session::start() {
  LOG(trace) << "start"
             << " called";
  read();
}

void BoostServiceImpl::Session::read() {
  LOG(trace) << "read"
             << " called";
  armDeadline(kIdleLimit);
  reading_ = true;
  socket_.async_read_some(asio::buffer(data_), [self = shared_from_this()](
                                                   const boost::system::error_code& ec,
                                                   std::size_t size) { self->onRead(ec, size); });
}

void BoostServiceImpl::Session::onRead(const boost::system::error_code& ec, std::size_t size) {
  // The lines of a request answered here are written in one go, before its reply.
  const LogBatch batch;
  LOG(trace) << "BoostService async_read_some called";
  disarmDeadline();
  reading_ = false;
  arrived_ = std::chrono::steady_clock::now();
  if (ec == asio::error::eof) {
    LOG(trace) << "BoostService Session closed without error.";
    return;
  }
  // A request that comes once the daemon stops is not read: its connection was closed.
  if (server_.stopping_) {
    LOG(trace) << "BoostService Session closed: the daemon stops";
    return;
  }
  if (ec == asio::error::operation_aborted) {
    LOG(debug) << "BoostService Session closed after " << kIdleLimit.count() << " s idle";
    return;
  }
  if (ec) {
    LOG(error) << "BoostService Session error. Returned : " << ec.message();
    return;
  }
  auto routed = answerRequest(server_.registry_, std::string_view(data_.data(), size), callerUid_);
  type_ = routed.type;
  if (routed.reply) {
    reply(replyText(*routed.reply));
  } else {
    server_.runOnWorker(shared_from_this(), std::move(routed.request), *routed.type);
  }
}

void BoostServiceImpl::Session::reply(std::string text) {
  // A client that reads the log after its reply finds the request's lines there.
  writeLogOut();
  replyText_ = std::move(text);
  armDeadline(kReplyDeadline);
  asio::async_write(socket_, asio::buffer(replyText_),
                    [self = shared_from_this()](const boost::system::error_code& ec,
                                                std::size_t size) { self->onWrite(ec, size); });
}

void BoostServiceImpl::Session::onWrite(const boost::system::error_code& ec, std::size_t) {
  disarmDeadline();
  if (ec) {
    LOG(error) << "BoostService Session write failed : "
               << (ec == asio::error::operation_aborted ? "the client did not take its reply"
                                                        : ec.message());
    return;
  }
  if (server_.replyObserver_) {
    server_.replyObserver_(type_, arrived_, replyText_);
  }
  // Once the daemon stops, a connection ends with the reply of the request it had in hand.
  if (server_.stopping_) {
    return;
  }
  read();
}

void BoostServiceImpl::Session::armDeadline(std::chrono::steady_clock::duration limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
}

void BoostServiceImpl::Session::disarmDeadline() {
  deadline_ = std::chrono::steady_clock::time_point::max();
}

bool BoostServiceImpl::Session::peerGone() {
  return peerClosed(socket_.native_handle());
}

template <typename Impl> void Service<Impl>::start() {
  LOG(trace) << "start"
             << " called";
  post_async_task(ioc_, [impl = impl_.get()] { impl->accept(); });
}

template <typename Impl> void Service<Impl>::stopAccepting() {
  impl_->stopAccepting();
}

template <typename Impl> void Service<Impl>::finishWorkers() {
  impl_->finishWorkers();
}

template <typename Impl> void Service<Impl>::observeReplies(ReplyObserver observer) {
  impl_->observeReplies(std::move(observer));
}

template class Service<BoostServiceImpl>;

} // namespace quorvex::agent
