/*
 * Sends one blocking HTTP or HTTPS request per send call. It drives a private Asio context on the
 * calling thread through each stage in turn, and every stage starts one asynchronous operation
 * with a fresh deadline, then runs the context until that operation completes. finish turns each
 * stage's error code into a failure type, so a stage either returns or throws. The TLS client also
 * prepares the SSL handle before connecting and passes it back to the TLS context once the
 * response is read.
 */
#include "core/http_client.h"

#include "core/exchange_failures.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tls_client_context.h"
#include "local_client/setting_keys.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include <stdexcept>

namespace quorvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Used by httpTimeout when the setting is absent or is not a positive number.
constexpr int kDefaultTimeoutSeconds = 10;
// A body larger than 16 MiB makes the parser fail, which surfaces as a ConnectionFailure rather
// than as a truncated response.
constexpr std::uint64_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kShutdownWait{2000};

// One exchange's private I/O context and its bound on every stage.
class Exchange {
public:
  explicit Exchange(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  asio::io_context& context() { return ctx_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // The resolver has no deadline of its own, so it races a timer and whichever finishes first
  // cancels the other. If the lookup wins, the timer's handler sees operation_aborted and timedOut
  // stays false. If the timer wins, it sets timedOut and the cancelled lookup then reports an
  // error, which is why timedOut is tested before ec.
  tcp::resolver::results_type resolve(const std::string& host, const std::string& port) {
    tcp::resolver resolver(ctx_);
    asio::steady_timer deadline(ctx_, timeout_);
    error_code ec;
    bool timedOut = false;
    tcp::resolver::results_type results;
    resolver.async_resolve(host, port, [&](const error_code& e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      deadline.cancel();
    });
    deadline.async_wait([&](const error_code& e) {
      if (!e) {
        timedOut = true;
        resolver.cancel();
      }
    });
    run();
    if (timedOut) {
      throw TimeoutFailure("resolve");
    }
    if (ec) {
      throw ResolveFailure(host, port);
    }
    return results;
  }

  // Turns the outcome of the stage that just ran into an exception.
  void finish(const error_code& ec, const char* stage) {
    if (ec == beast::error::timeout) {
      throw TimeoutFailure(stage);
    }
    if (ec) {
      throw ConnectionFailure(ec.message());
    }
  }

  // run returns when the context runs out of work and leaves it stopped; restart lets the next
  // stage's run process its handlers instead of returning at once.
  void run() {
    ctx_.run();
    ctx_.restart();
  }

private:
  std::chrono::milliseconds timeout_;
  asio::io_context ctx_;
};

// The expiry is set on deadline: for plain HTTP this is the same object as stream, and for HTTPS
// it is the TCP layer beneath the TLS stream.
template <typename Stream>
HTTPResponse readResponse(Exchange& exchange, Stream& stream, beast::tcp_stream& deadline) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  error_code ec;
  deadline.expires_after(exchange.timeout());
  http::async_read(stream, buffer, parser, [&](const error_code& e, std::size_t) { ec = e; });
  exchange.run();
  // A server that closes TLS without close_notify after a complete response still answered.
  if (ec == ssl::error::stream_truncated && parser.is_done()) {
    ec = {};
  }
  exchange.finish(ec, "read");
  return parser.release();
}

// Writes req unchanged under a fresh stage deadline; a timeout throws TimeoutFailure("write"), and
// any other error throws ConnectionFailure.
template <typename Stream>
void writeRequest(Exchange& exchange, Stream& stream, beast::tcp_stream& deadline,
                  HTTPRequest& req) {
  error_code ec;
  deadline.expires_after(exchange.timeout());
  http::async_write(stream, req, [&](const error_code& e, std::size_t) { ec = e; });
  exchange.run();
  exchange.finish(ec, "write");
}

// Tries the resolved endpoints in order until one accepts, all within a single stage timeout
// rather than one timeout per endpoint.
void connect(Exchange& exchange, beast::tcp_stream& stream,
             const tcp::resolver::results_type& endpoints) {
  error_code ec;
  stream.expires_after(exchange.timeout());
  stream.async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
  exchange.run();
  exchange.finish(ec, "connect");
}

} // namespace

HTTPRequest makeRequest(http::verb verb, const std::string& target, const std::string& host) {
  HTTPRequest req(verb, target, 11);
  req.set(http::field::host, host);
  return req;
}

std::string reasonText(const HTTPResponse& response) {
  const auto reason = response.reason();
  // For a 404 with an empty reason this gives "Not Found".
  return reason.empty() ? std::string(http::obsolete_reason(response.result()))
                        : std::string(reason);
}

HttpStatusFailure statusFailure(const HTTPResponse& response, const std::string& shown) {
  return HttpStatusFailure(response.result_int(), response.body(), shown);
}

HttpStatusFailure statusFailure(const HTTPResponse& response) {
  return statusFailure(response, reasonText(response));
}

std::chrono::milliseconds httpTimeout(const Settings& settings) {
  const auto seconds = settings.getSetting(setting::HttpTimeoutSeconds);
  // A setting of 2.5 yields 2500 ms; zero, a negative number or a non-number falls back to the
  // default.
  if (seconds.is_number() && seconds.get<double>() > 0) {
    return std::chrono::milliseconds(static_cast<long long>(seconds.get<double>() * 1000));
  }
  return std::chrono::seconds(kDefaultTimeoutSeconds);
}

HTTPClient::HTTPClient(std::string host, std::string port, std::chrono::milliseconds timeout)
    : port_(std::move(port)), host_(std::move(host)), timeout_(timeout) {}

// Each call builds a new context and connection, so the client keeps no connection between calls.
HTTPResponse HTTPClient::send(HTTPRequest& req) {
  LOG(trace) << "send"
             << " called";
  Exchange exchange(timeout_);
  const auto endpoints = exchange.resolve(host_, port_);
  beast::tcp_stream stream(exchange.context());
  connect(exchange, stream, endpoints);
  writeRequest(exchange, stream, stream, req);
  auto response = readResponse(exchange, stream, stream);
  error_code ignored;
  // Errors from closing are ignored because the response is already complete.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return response;
}

HTTPSClient::HTTPSClient(std::string host, std::string port, TlsClientContext& tls,
                         std::chrono::milliseconds timeout)
    : port_(std::move(port)), host_(std::move(host)), tls_(tls), timeout_(timeout) {}

HTTPResponse HTTPSClient::send(HTTPRequest& req) {
  LOG(trace) << "send"
             << " called";
  const auto ctx = tls_.context();
  Exchange exchange(timeout_);
  beast::ssl_stream<beast::tcp_stream> stream(exchange.context(), *ctx);
  // Applied to the SSL handle before connecting, so it is in place when the handshake starts.
  tls_.prepare(stream.native_handle(), ctx, host_, port_);
  const auto endpoints = exchange.resolve(host_, port_);
  // Deadlines are set on this TCP layer because the TLS stream has no expiry of its own.
  auto& lowest = beast::get_lowest_layer(stream);
  connect(exchange, lowest, endpoints);

  error_code ec;
  lowest.expires_after(exchange.timeout());
  stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) { ec = e; });
  exchange.run();
  // A timed-out handshake falls through to finish and becomes a TimeoutFailure; every other
  // handshake error becomes a TlsFailure with text built from the SSL handle.
  if (ec && ec != beast::error::timeout) {
    throw TlsFailure(TlsClientContext::failureText(stream.native_handle(), ec));
  }
  exchange.finish(ec, "handshake");

  LOG(trace) << (SSL_session_reused(stream.native_handle()) == 1 ? "TLS session resumed"
                                                                 : "TLS full handshake");

  writeRequest(exchange, stream, lowest, req);
  auto response = readResponse(exchange, stream, lowest);
  // Kept after the response: a TLS 1.3 server sends its session tickets after the handshake.
  tls_.remember(stream.native_handle(), ctx, host_, port_);

  // A peer that never answers close_notify must not hold the caller long.
  lowest.expires_after(std::min<std::chrono::milliseconds>(exchange.timeout(), kShutdownWait));
  // The shutdown result is ignored. With a 10 s timeout it waits at most 2 s, and with 500 ms at
  // most 500 ms.
  stream.async_shutdown([](const error_code&) {});
  exchange.run();
  return response;
}

} // namespace quorvex::agent
