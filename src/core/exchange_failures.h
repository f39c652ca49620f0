// What can go wrong in an exchange with a server (the identity server, the backend), as types:
// callers decide by catching them, never by reading their texts. The texts that replies carry
// for them are chosen in one place, failureText.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvex::agent {

// Any failure of one exchange with a server: the server was not reached, or did not answer as
// HTTP requires, or refused the request.
class ExchangeFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The server's name did not resolve: the network (or the name service) is not there.
class ResolveFailure : public ExchangeFailure {
public:
  ResolveFailure(const std::string& host, const std::string& port)
      : ExchangeFailure("cannot resolve " + host + ":" + port) {}
};

// The connection was refused, reset or broken off, or the reply was not HTTP. The text is the
// networking (or HTTP) library's.
class ConnectionFailure : public ExchangeFailure {
public:
  using ExchangeFailure::ExchangeFailure;
};

// A stage of the exchange (resolve, connect, handshake, write, read) outlasted its bound.
class TimeoutFailure : public ConnectionFailure {
public:
  explicit TimeoutFailure(const std::string& stage) : ConnectionFailure(stage + " timed out") {}
};

// The TLS handshake failed; the text says why a certificate was refused.
class TlsFailure : public ExchangeFailure {
public:
  using ExchangeFailure::ExchangeFailure;
};

// The server answered with a status of 400 or above. `shown` is the text the exchange reports
// for it (its reason phrase, its body, or a text made from them), as each exchange defines.
class HttpStatusFailure : public ExchangeFailure {
public:
  HttpStatusFailure(unsigned status, std::string body, const std::string& shown)
      : ExchangeFailure(shown), status_(status), body_(std::move(body)) {}

  unsigned status() const { return status_; }
  const std::string& body() const { return body_; }

private:
  unsigned status_;
  std::string body_;
};

// The backend knows no such user (or sent a record that cannot be used): a definite answer,
// unlike a backend that cannot be reached.
class UserNotFound : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The text that replies and their log lines carry for a failure: the fixed texts of the
// exchange failures ("resolve_error", "timeout"), the failure's own text for anything else.
std::string failureText(const std::exception& failure);

} // namespace quorvex::agent
