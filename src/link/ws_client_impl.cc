/*
 * Drives one websocket attempt as a chain of completion handlers on the I/O thread: resolve,
 * connect, optional TLS handshake, opening handshake, then a read loop. Each handler captures
 * shared_from_this(), so the transport lives while any operation is pending. Each step's failure
 * funnels through attemptEnded, which turns it into one AttemptFailed or Refused report, and
 * stopped_ silences reports once stop() has run. The steady timer bounds resolve, connect and TLS,
 * while Beast's own timeouts bound the opening handshake and the idle link.
 */
#include "link/ws_client_impl.h"

#include "core/backend_server.h"
#include "core/bounded_json.h"
#include "core/exchange_failures.h"
#include "core/io_context.h"
#include "core/log.h"
#include "core/tls_client_context.h"
#include "link/link_owner.h"
#include "link/retry_after.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <type_traits>

namespace quorvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

namespace {

// The bound on each step of an attempt (resolve, connect, TLS and opening handshakes), on the
// closing handshake, and the idle time after which a silent link is given up.
constexpr std::chrono::seconds kStepTimeout{6};

// Text for the debug log only, naming which of three common read failures ended the link.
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

// The custom deleter posts the delete to the I/O context, so the destructor's stream close runs on
// the I/O thread even when the last reference is dropped on another thread.
std::shared_ptr<WebsocketClientBoost> WebsocketClientBoost::create(LinkOwner& link) {
  auto& io = link.parts().io.get();
  return std::shared_ptr<WebsocketClientBoost>(new WebsocketClientBoost(link),
                                               [&io](WebsocketClientBoost* transport) {
                                                 asio::post(io, [transport] { delete transport; });
                                               });
}

WebsocketClientBoost::WebsocketClientBoost(LinkOwner& link)
    : link_(link), sock_(link.parts().io.get()), resolver_(link.parts().io.get()),
      deadline_(link.parts().io.get()) {}

void WebsocketClientBoost::report(LinkEvent event) {
  link_.report(this, event);
}

// Closes the websocket with a normal close code when a stream exists and is open; errors are
// discarded because nothing can act on them during destruction.
WebsocketClientBoost::~WebsocketClientBoost() {
  withStream([](auto& stream) {
    error_code ignored;
    if (stream.is_open()) {
      stream.close(websocket::close_code::normal, ignored);
    }
  });
}

// While socket_ still holds monostate (before makeStream), f is not called at all, so callers need
// no check of their own.
template <typename F> void WebsocketClientBoost::withStream(F&& f) {
  std::visit(
      [&f](auto& stream) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
          f(stream);
        }
      },
      socket_);
}

// The flag is set at once on the caller's thread, and the atomic makes that safe; the
// cancellations are posted because the resolver, timer and socket may only be touched on the I/O
// thread.
void WebsocketClientBoost::stop() {
  stopped_ = true;
  asio::post(link_.parts().io.get(), [self = shared_from_this()] {
    error_code ignored;
    self->deadline_.cancel();
    self->resolver_.cancel();
    self->sock_.cancel(ignored);
    self->sock_.close(ignored);
  });
}

// The target is not logged because it carries the computer id.
void WebsocketClientBoost::start(const std::string& host, const std::string& port,
                                 const std::string& target) {
  LOG(trace) << "start"
             << " called with " << host << ":" << port << "/<redacted>";
  host_ = host;
  port_ = port;
  target_ = target;
  asio::post(link_.parts().io.get(), [self = shared_from_this()] { self->resolve(); });
}

// Emplacing replaces any earlier stream in the variant; tls_ holds the context so it outlives the
// TlsStream built on it.
void WebsocketClientBoost::makeStream() {
  if (!BackendServer::tlsSetting(link_.parts().settings)) {
    socket_.emplace<PlainStream>(sock_);
    return;
  }
  auto& trust = link_.parts().backendTrust;
  tls_ = trust.context();
  auto& stream = socket_.emplace<TlsStream>(sock_, *tls_);
  trust.prepare(stream.next_layer().native_handle(), tls_, host_, port_);
}

// expires_after cancels an earlier pending wait, whose handler then sees operation_aborted and
// returns. On expiry, cancelling the resolver and closing the socket makes the pending step
// complete with an error, and timedOut_ makes describe report it as "timeout".
void WebsocketClientBoost::armDeadline() {
  deadline_.expires_after(kStepTimeout);
  deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) {
      return;
    }
    self->timedOut_ = true;
    error_code ignored;
    self->resolver_.cancel();
    self->sock_.close(ignored);
  });
}

// A transport stopped before its posted start ran does nothing and reports nothing.
void WebsocketClientBoost::resolve() {
  if (stopped_) {
    return;
  }
  try {
    makeStream();
  } catch (const std::exception& e) {
    // A CA file that cannot be read now may be readable at the next attempt.
    LOG(error) << "websocket TLS set-up error. error name : " << e.what();
    report({LinkEvent::AttemptFailed});
    return;
  }
  armDeadline();
  resolver_.async_resolve(
      host_, port_,
      [self = shared_from_this()](const error_code& ec,
                                  const asio::ip::tcp::resolver::results_type& results) {
        self->onResolve(ec, results);
      });
}

// The order matters: a stopped transport ends silently even on success; only a real failure
// cancels the deadline, logs, and reports exactly once.
bool WebsocketClientBoost::attemptEnded(const error_code& ec, const char* failure,
                                        const char* suffix) {
  if (stopped_) {
    return true;
  }
  if (!ec) {
    return false;
  }
  deadline_.cancel();
  LOG(error) << failure << describe(ec) << suffix;
  if (const auto wait = askedWait(ec)) {
    report({LinkEvent::Refused, *wait});
  } else {
    report({LinkEvent::AttemptFailed});
  }
  return true;
}

// Only a declined upgrade with status 429 or 503 is read. Two or more Retry-After headers are
// treated like an unreadable one.
std::optional<unsigned> WebsocketClientBoost::askedWait(const error_code& ec) const {
  if (ec != websocket::error::upgrade_declined || !RetryAfter::asksToWait(response_.result_int())) {
    return std::nullopt;
  }
  const auto count = response_.count(beast::http::field::retry_after);
  if (count == 0) {
    return std::nullopt;
  }
  const auto value = response_[beast::http::field::retry_after];
  const auto wait = count == 1 ? RetryAfter::read(std::string_view(value.data(), value.size()),
                                                  RetryAfter::Clock::now())
                               : std::nullopt;
  if (!wait) {
    // The value is the peer's text: only what was wrong with it goes to the log.
    LOG(warning) << "the backend refused the link (" << response_.result_int()
                 << ") with a Retry-After that is not a number of seconds or a date within a "
                    "day: the agent's own wait applies";
    return std::nullopt;
  }
  // The cast cannot overflow: RetryAfter::read never returns more than kLongest, one day in
  // seconds.
  return static_cast<unsigned>(wait->count());
}

// timedOut_ takes precedence, because the error from a step the deadline cut short is just the
// cancellation.
std::string WebsocketClientBoost::describe(const error_code& ec) {
  if (timedOut_) {
    return "timeout";
  }
  auto* tls = std::get_if<TlsStream>(&socket_);
  return tls == nullptr ? ec.message()
                        : TlsClientContext::failureText(tls->next_layer().native_handle(), ec);
}

void WebsocketClientBoost::onResolve(const error_code& ec,
                                     const asio::ip::tcp::resolver::results_type& results) {
  LOG(trace) << "onResolve"
             << " called";
  if (attemptEnded(ec, "websocket resolve error. error name : ")) {
    return;
  }
  LOG(trace) << "address resolved";
  // The results are kept in a member for the connect that uses them.
  results_ = results;
  armDeadline();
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
  // A plain stream goes straight to the opening handshake with the timer cancelled, since Beast's
  // handshake_timeout bounds that step instead.
  auto* tls = std::get_if<TlsStream>(&socket_);
  if (tls == nullptr) {
    deadline_.cancel();
    websocketHandshake();
    return;
  }
  armDeadline();
  tls->next_layer().async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this()](const error_code& e) { self->onTlsHandshake(e); });
}

void WebsocketClientBoost::onTlsHandshake(const error_code& ec) {
  LOG(trace) << "onTlsHandshake"
             << " called";
  if (attemptEnded(ec, "TLS handshake error. error name : ")) {
    return;
  }
  deadline_.cancel();
  websocketHandshake();
}

void WebsocketClientBoost::websocketHandshake() {
  withStream([this](auto& stream) {
    // Set before the opening handshake, so that a server that never answers the upgrade ends
    // the attempt (and a new one follows) instead of holding it for good.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kStepTimeout;
    timeout.idle_timeout = kStepTimeout;
    timeout.keep_alive_pings = true;
    stream.set_option(timeout);
    // A larger pushed message fails the read, and the link is made again.
    stream.read_message_max(kMaxPeerTextBytes);
    // The answer is kept: a busy backend's refusal may say when to come back.
    stream.async_handshake(
        response_, host_, target_,
        [self = shared_from_this()](const error_code& e) { self->onHandshake(e); });
  });
}

// Reaching here means the upgrade was accepted; the deadline was already cancelled before the
// handshake began.
void WebsocketClientBoost::onHandshake(const error_code& ec) {
  LOG(trace) << "onHandshake"
             << " called";
  if (attemptEnded(ec, "handshake error. error name : ", "\n")) {
    return;
  }
  LOG(trace) << "handshake established";
  LOG(trace) << "handshake timeout, idle timeout, keep_alive_pings set";
  report({LinkEvent::Connected});
  LOG(trace) << "onHandshake"
             << " returned";
}

void WebsocketClientBoost::write(const std::string& text, std::function<void()> then) {
  LOG(trace) << "write"
             << " called";
  // The text is copied into outgoing_ because async_write reads from the buffer until it
  // completes, after the caller's string may be gone.
  outgoing_ = text;
  armDeadline();
  withStream([&](auto& stream) {
    stream.async_write(asio::buffer(outgoing_), [self = shared_from_this(), then = std::move(then)](
                                                    const error_code& ec, std::size_t) {
      // On a failed write, then is still posted; the read it starts then fails and reports the
      // link as lost.
      self->deadline_.cancel();
      if (ec) {
        LOG(error) << "write"
                   << " failed";
      }
      LOG(trace) << "write"
                 << " returned";
      if (!self->stopped_) {
        // then runs on the task executor, not the I/O thread, so slow follow-up work cannot stall
        // I/O.
        asio::post(self->link_.parts().tasks.get(), then);
      }
    });
  });
}

void WebsocketClientBoost::asyncRead() {
  LOG(trace) << "asyncRead"
             << " called";
  // The stream is only ever used on the I/O thread; its completion is handled on the worker.
  asio::post(link_.parts().io.get(), [self = shared_from_this()] {
    if (self->stopped_) {
      return;
    }
    // The read starts on the I/O thread, but bind_executor sends its completion to the task
    // executor, so onRead and the policy handling in pushed run on the worker.
    self->withStream([&self](auto& stream) {
      stream.async_read(self->buffer_,
                        asio::bind_executor(self->link_.parts().tasks.get(),
                                            [self](const error_code& ec, std::size_t bytes) {
                                              self->onRead(ec, bytes);
                                            }));
    });
  });
  LOG(trace) << "asyncRead"
             << " returned";
}

void WebsocketClientBoost::onRead(const error_code& ec, std::size_t bytes) {
  LOG(trace) << "asio::async_read"
             << " called";
  if (ec) {
    LOG(debug) << "ec.message : " << ec.message();
    LOG(debug) << failureKind(ec);
    // A failure after stop() is expected, since stop closes the socket, so it is not reported as a
    // lost link.
    if (!stopped_) {
      report({LinkEvent::Lost});
    }
    return;
  }
  // The message is copied out and consumed before pushed runs, so the buffer is empty for the next
  // read.
  const auto text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(bytes);
  if (!stopped_) {
    link_.parts().pushed(text);
    // Re-arming through asyncRead posts back to the I/O thread, so only one read is ever
    // outstanding.
    asyncRead();
  }
  LOG(trace) << "asio::async_read"
             << " returned";
}

// local_endpoint throws when the socket is not connected; onConnected calls this only after the
// handshake succeeded.
std::string WebsocketClientBoost::getHostIP() {
  return sock_.local_endpoint().address().to_string();
}

} // namespace quorvex::agent
