/*
 * Carries the backend link's websocket over TCP on the system I/O context. start resolves,
 * connects and makes the opening handshake, each stage chained from the last one's completion; a
 * failing stage reports reconnect through the NetworkManager, and a finished handshake reports
 * onConnected. asyncRead then keeps one read pending: each message goes to the PolicyManager and
 * queues the next read, and a read error reports onDisconnected. stop sets a flag that silences
 * every later stage and cancels the socket.
 */
#include "detail/ws_client_impl.h"

#include "bounded_json.h"
#include "io_context.h"
#include "log.h"
#include "network_manager.h"
#include "policy_manager.h"
#include "service_handlers.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace quorvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

namespace {

asio::io_context& ioContext() {
  return SystemIOContext::getInstance().get();
}

// Hands the NetworkManager this transport and a callable that invokes the given event member on
// whatever client it passes in.
void report(const WebsocketClientBoost* from,
            void (WebsocketClient<WebsocketClientBoost>::*event)()) {
  NetworkManager::getInstance().report(from, [event](auto& client) { (client.*event)(); });
}

const char* failureKind(const error_code& ec) {
  if (ec == websocket::error::closed) {
    return "ec == boost::beast::websocket::error::closed";
  }
  if (ec == beast::error::timeout) {
    return "ec == boost::beast::error::timeout";
  }
  if (ec == asio::error::eof) {
    return "ec == boost::beast::error::eof";
  }
  return "ec == (else routine)";
}

} // namespace

// The deleter posts the delete to the I/O context, so the destructor, which closes the stream,
// runs on that thread wherever the last reference drops.
std::shared_ptr<WebsocketClientBoost> WebsocketClientBoost::create() {
  return std::shared_ptr<WebsocketClientBoost>(
      new WebsocketClientBoost(), [](WebsocketClientBoost* transport) {
        asio::post(ioContext(), [transport] { delete transport; });
      });
}

WebsocketClientBoost::WebsocketClientBoost()
    : sock_(ioContext()), socket_(sock_), resolver_(ioContext()) {}

WebsocketClientBoost::~WebsocketClientBoost() {
  error_code ignored;
  if (socket_.is_open()) {
    socket_.close(websocket::close_code::normal, ignored);
  }
}

// stopped_ is set at once so completions already queued end quietly; the captured shared pointer
// keeps the object alive until the posted cancel and close have run.
void WebsocketClientBoost::stop() {
  stopped_ = true;
  asio::post(ioContext(), [self = shared_from_this()] {
    error_code ignored;
    self->resolver_.cancel();
    self->sock_.cancel(ignored);
    self->sock_.close(ignored);
  });
}

void WebsocketClientBoost::start(const std::string& host, const std::string& port,
                                 const std::string& target) {
  LOG(trace) << "start"
             << " called with " << host << ":" << port << "/<redacted>";
  host_ = host;
  port_ = port;
  target_ = target;
  // Host, port and target are stored first because the resolve and the later handshake read them
  // from the members; the target itself is never logged.
  asio::post(ioContext(), [self = shared_from_this()] {
    self->resolver_.async_resolve(
        self->host_, self->port_,
        [self](const error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
          self->onResolve(ec, results);
        });
  });
}

// Returns true when the chain must end: silently after stop, otherwise on an error, which is
// logged as failure, message and suffix and reported as reconnect. A resolve failure before stop
// logs "websocket resolve error. error name : " and the message, then returns true.
bool WebsocketClientBoost::attemptEnded(const error_code& ec, const char* failure,
                                        const char* suffix) {
  if (stopped_) {
    return true;
  }
  if (!ec) {
    return false;
  }
  LOG(error) << failure << ec.message() << suffix;
  report(this, &WebsocketClient<WebsocketClientBoost>::reconnect);
  return true;
}

void WebsocketClientBoost::onResolve(const error_code& ec,
                                     const asio::ip::tcp::resolver::results_type& results) {
  LOG(trace) << "onResolve"
             << " called";
  if (attemptEnded(ec, "websocket resolve error. error name : ")) {
    return;
  }
  LOG(trace) << "address resolved";
  results_ = results;
  asio::async_connect(
      sock_, results_,
      [self = shared_from_this()](const error_code& e, const auto&) { self->onConnect(e); });
}

void WebsocketClientBoost::onConnect(const error_code& ec) {
  LOG(trace) << "onConnect"
             << " called";
  if (attemptEnded(ec, "connect error. error name : ")) {
    return;
  }
  LOG(trace) << "connect established";
  // Set before the opening handshake, so that a server that never answers the upgrade ends the
  // attempt (and a new one follows) instead of holding it for good.
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(6);
  timeout.idle_timeout = std::chrono::seconds(6);
  timeout.keep_alive_pings = true;
  // With keep_alive_pings, beast pings after half the idle timeout without data and fails when six
  // silent seconds pass.
  socket_.set_option(timeout);
  // A larger pushed message fails the read, and the link is made again.
  socket_.read_message_max(kMaxPeerTextBytes);
  socket_.async_handshake(
      host_, target_, [self = shared_from_this()](const error_code& e) { self->onHandshake(e); });
}

void WebsocketClientBoost::onHandshake(const error_code& ec) {
  LOG(trace) << "onHandshake"
             << " called";
  if (attemptEnded(ec, "handshake error. error name : ", "\n")) {
    return;
  }
  LOG(trace) << "handshake established";
  LOG(trace) << "handshake timeout, idle timeout, keep_alive_pings set";
  report(this, &WebsocketClient<WebsocketClientBoost>::onConnected);
  LOG(trace) << "onHandshake"
             << " returned";
}

// Writes synchronously on the calling thread; a failure is only logged, so the caller learns
// nothing of it.
void WebsocketClientBoost::write(const std::string& text) {
  LOG(trace) << "write"
             << " called";
  error_code ec;
  socket_.write(asio::buffer(text), ec);
  if (ec) {
    LOG(error) << "write"
               << " failed";
  }
  LOG(trace) << "write"
             << " returned";
}

void WebsocketClientBoost::asyncRead() {
  LOG(trace) << "asyncRead"
             << " called";
  // The stream is only ever used on the I/O thread; its completion is handled on the worker.
  asio::post(ioContext(), [self = shared_from_this()] {
    // Checked on the I/O thread, so a read queued just before stop is never started.
    if (self->stopped_) {
      return;
    }
    self->socket_.async_read(self->buffer_,
                             asio::bind_executor(HandlerMap::getInstance().getIOContext().get(),
                                                 [self](const error_code& ec, std::size_t bytes) {
                                                   self->onRead(ec, bytes);
                                                 }));
  });
  LOG(trace) << "asyncRead"
             << " returned";
}

void WebsocketClientBoost::onRead(const error_code& ec, std::size_t bytes) {
  LOG(trace) << "asio::async_read"
             << " called";
  // Any read error, including the cancel made by stop, ends the reading; the client hears of it
  // only when the stop did not cause it.
  if (ec) {
    LOG(debug) << "ec.message : " << ec.message();
    LOG(debug) << failureKind(ec);
    if (!stopped_) {
      report(this, &WebsocketClient<WebsocketClientBoost>::onDisconnected);
    }
    return;
  }
  // The whole message is copied out and consumed, leaving the buffer empty for the next read.
  const auto text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(bytes);
  if (!stopped_) {
    // The next read is queued only after the message has been applied, so messages are handled one
    // at a time in arrival order.
    PolicyManager::getInstance().applyPushedMessage(text);
    asyncRead();
  }
  LOG(trace) << "asio::async_read"
             << " returned";
}

std::string WebsocketClientBoost::getHostIP() {
  return sock_.local_endpoint().address().to_string();
}

} // namespace quorvex::agent
