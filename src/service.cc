/*
 * Serves local clients over TCP. One asynchronous accept is pending at a time, and each accepted
 * socket becomes a Session that reads, answers and writes in a loop, with answerRequest turning
 * each receive into a reply. A Session stays alive through the shared_ptr captured by its pending
 * read; when a read or write ends the loop, the last reference goes and the destructor closes the
 * socket. The caller's uid is looked up once per connection and gates privileged request types.
 */
#include "service.h"

#include "log.h"
#include "protocol.h"
#include "service_handlers.h"
#include "socket_owner.h"

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace quorvex::agent {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// The accepted socket's remote end is the client and its local end is this service. If either
// endpoint cannot be read, the result is nullopt, which answerRequest treats as not root.
std::optional<uid_t> clientOwner(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto client = socket.remote_endpoint(ec);
  if (ec) {
    return std::nullopt;
  }
  const auto server = socket.local_endpoint(ec);
  if (ec) {
    return std::nullopt;
  }
  return SocketOwner::lookup(client, server);
}

} // namespace

nlohmann::json answerRequest(std::string_view bytes, std::optional<uid_t> callerUid) {
  // Passing false as the third argument parses without exceptions, so input that is not one JSON
  // value comes back discarded instead of throwing.
  const auto request = nlohmann::json::parse(bytes, nullptr, false, false);
  if (request.is_discarded()) {
    LOG(debug) << "BoostService Session received " << bytes.size() << " bytes that are not JSON";
    return failureReply(failure_text::Malformed);
  }
  const bool typed = request.is_object() && request.contains("type");
  const nlohmann::json type = typed ? request["type"] : nlohmann::json();
  LOG(debug) << "BoostService Session received msg[type]: " << type;
  // A nullopt uid compares unequal to 0, so an unknown owner is refused a privileged type just as
  // a non-root one is. A missing or non-string type is never treated as privileged here.
  if (type.is_string() && isPrivilegedType(type.get<std::string>()) && callerUid != 0u) {
    LOG(warning) << "refused " << type << " from uid "
                 << (callerUid ? std::to_string(*callerUid) : std::string("unknown"));
    return failureReply(failure_text::PermissionDenied);
  }
  return handleMessage(request);
}

BoostServiceImpl::BoostServiceImpl(IOContext& ioc, short port)
    : ServiceImpl(
          ioc, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port))),
      retryTimer_(ioc.get()) {}

void BoostServiceImpl::accept() {
  LOG(trace) << "accept"
             << " called";
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void BoostServiceImpl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec) {
    LOG(error) << "BoostService error : " << ec.message();
    retryTimer_.expires_after(kAcceptRetryDelay);
    // The wait's own error is ignored, so even a cancelled timer re-arms the accept.
    retryTimer_.async_wait([this](const boost::system::error_code&) { accept(); });
    return;
  }
  std::make_shared<Session>(std::move(socket))->start();
  accept();
}

BoostServiceImpl::Session::Session(tcp::socket socket)
    : socket_(std::move(socket)), callerUid_(clientOwner(socket_)) {}

BoostServiceImpl::Session::~Session() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void BoostServiceImpl::Session::start() {
  LOG(trace) << "start"
             << " called";
  read();
}

void BoostServiceImpl::Session::read() {
  LOG(trace) << "read"
             << " called";
  socket_.async_read_some(asio::buffer(data_), [self = shared_from_this()](
                                                   const boost::system::error_code& ec,
                                                   std::size_t size) { self->onRead(ec, size); });
}

void BoostServiceImpl::Session::onRead(const boost::system::error_code& ec, std::size_t size) {
  LOG(trace) << "BoostService async_read_some called";
  if (ec == asio::error::eof) {
    LOG(trace) << "BoostService Session closed without error.";
    return;
  }
  if (ec) {
    LOG(error) << "BoostService Session error. Returned : " << ec.message();
    return;
  }
  const std::string reply = answerRequest(std::string_view(data_.data(), size), callerUid_).dump();
  boost::system::error_code writeError;
  // The reply is written in full and synchronously before the next read is queued, so replies go
  // out in the order the receives came in.
  asio::write(socket_, asio::buffer(reply), writeError);
  if (writeError) {
    LOG(error) << "BoostService Session write failed : " << writeError.message();
    return;
  }
  read();
}

template <typename Impl> void Service<Impl>::start() {
  LOG(trace) << "start"
             << " called";
  post_async_task(ioc_, [impl = impl_] { impl->accept(); });
}

template class Service<BoostServiceImpl>;

} // namespace quorvex::agent
