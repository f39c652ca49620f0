// One websocket connection from the agent to the management backend: resolve, connect, TLS
// handshake (wss, when "BACKEND_TLS" is not false; verified as the backend's HTTPS exchanges are),
// opening handshake, the hello, then the read loop that hands every pushed text to policy
// application. Resolve, connect and the two handshakes are each bounded like the opening handshake.
//
// Every operation on the stream runs on the link's I/O thread; read completions are handled on
// the serial task queue and re-arm the read through the I/O thread. A
// transport is shared by its pending operations, so it lives until the last of them has
// completed, and it reports to the link logic only while it is the current link's transport.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvex::agent {

class LinkOwner;
struct LinkEvent;

class WebsocketClientBoost : public std::enable_shared_from_this<WebsocketClientBoost> {
public:
  // Created through create(): its deletion happens on the I/O thread, where its stream lives.
  // `link` gives the threads, the trust and the settings, and is told what happens; it must
  // outlive the transport.
  static std::shared_ptr<WebsocketClientBoost> create(LinkOwner& link);
  ~WebsocketClientBoost();
  WebsocketClientBoost(const WebsocketClientBoost&) = delete;
  WebsocketClientBoost& operator=(const WebsocketClientBoost&) = delete;

  // Begins a connection attempt over ws or wss as "BACKEND_TLS" says; returns at once.
  void start(const std::string& host, const std::string& port, const std::string& target);
  // Sends one text message without waiting for it (bounded like a step of the attempt); then
  // `then` runs on the registry's worker, unless this transport has been stopped meanwhile. A
  // write that fails is logged, and the read loop started after it finds the link gone. Called on
  // the I/O thread, before the read loop starts.
  void write(const std::string& text, std::function<void()> then);
  // Starts the read loop (one outstanding read; each completion arms the next).
  void asyncRead();
  // The local address of the connection.
  std::string getHostIP();
  // Ends this transport's part: it reports nothing more, and a pending operation is cut short.
  void stop();
  bool stopped() const { return stopped_; }

private:
  using PlainStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&, true>;
  using TlsStream =
      boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>,
                                      true>;

  explicit WebsocketClientBoost(LinkOwner& link);
  // Tells the link an event of this transport (see LinkOwner::report).
  void report(LinkEvent event);

  // Calls f with the websocket stream, once one has been made.
  template <typename F> void withStream(F&& f);
  // Makes the plain or the TLS stream for this attempt.
  void makeStream();
  // Bounds the next step: when it runs out, the pending resolve, connect or TLS handshake is cut
  // short.
  void armDeadline();
  void resolve();

  // True when the attempt goes no further: this transport was stopped, or the step failed (the
  // failure is logged and the link logic told to try again).
  bool attemptEnded(const boost::system::error_code& ec, const char* failure,
                    const char* suffix = "");
  // The failure's text; a refused certificate says why, a step cut short says "timeout".
  std::string describe(const boost::system::error_code& ec);
  // The seconds a busy backend asked to wait when it refused the upgrade (Retry-After); nullopt
  // for any other failure, and for a Retry-After read as absent (logged).
  std::optional<unsigned> askedWait(const boost::system::error_code& ec) const;
  void onResolve(const boost::system::error_code& ec,
                 const boost::asio::ip::tcp::resolver::results_type& results);
  void onConnect(const boost::system::error_code& ec);
  void onTlsHandshake(const boost::system::error_code& ec);
  void websocketHandshake();
  void onHandshake(const boost::system::error_code& ec);
  void onRead(const boost::system::error_code& ec, std::size_t bytes);

  LinkOwner& link_;
  boost::asio::ip::tcp::socket sock_;
  // The TLS context outlives the stream made on it.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::variant<std::monostate, PlainStream, TlsStream> socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::resolver::results_type results_;
  boost::asio::steady_timer deadline_;
  // Set on the I/O thread when the deadline cut a step short.
  bool timedOut_ = false;
  boost::beast::flat_buffer buffer_;
  // The message being written.
  std::string outgoing_;
  // The backend's answer to the upgrade: read when it refused.
  boost::beast::websocket::response_type response_;
  std::string host_;
  std::string port_;
  std::string target_;
  std::atomic<bool> stopped_{false};
};

} // namespace quorvex::agent
