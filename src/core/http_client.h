// Blocking HTTP/1.1 and HTTPS clients: one request and its response per call of send. Every
// stage (resolve, connect, TLS handshake, write, read) is bounded by the setting
// "HTTP_TIMEOUT_SECONDS" and fails with TimeoutFailure; a name that does not resolve fails with
// ResolveFailure, a broken connection with ConnectionFailure, a refused handshake with TlsFailure
// (exchange_failures.h). Any status is a response: judging it is the caller's business.
#pragma once

#include "core/exchange_failures.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <string>

namespace quorvex::agent {

class Settings;
class TlsClientContext;

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;

// An HTTP/1.1 request with its Host field set.
HTTPRequest makeRequest(boost::beast::http::verb verb, const std::string& target,
                        const std::string& host);
// The response's reason phrase, or the standard one for its status when the server sent none.
std::string reasonText(const HTTPResponse& response);
// The failure of a response whose status is 400 or above, reporting `shown` (by default its
// reason text).
HttpStatusFailure statusFailure(const HTTPResponse& response, const std::string& shown);
HttpStatusFailure statusFailure(const HTTPResponse& response);

// The bound on each stage of an exchange: "HTTP_TIMEOUT_SECONDS" of the configuration, 10 s
// when it is absent or not a positive number.
std::chrono::milliseconds httpTimeout(const Settings& settings);

// The request is written exactly as the caller built it: no field is added. Each exchange runs
// on an I/O context of its own, driven by the calling thread, so that its deadlines fire even
// when the caller is a handler running on the system I/O context.
class HTTPClient {
public:
  // `timeout` bounds each stage.
  HTTPClient(std::string host, std::string port, std::chrono::milliseconds timeout);
  HTTPResponse send(HTTPRequest& req);

private:
  std::string port_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

// Verifies the server's certificate chain against the trust of `tls` (the system's store and
// the server's extra CA file), verifies that the certificate is for the configured host name or
// IP address, and sends the host name as SNI. The session of the last exchange with the same
// server is offered for resumption.
class HTTPSClient {
public:
  HTTPSClient(std::string host, std::string port, TlsClientContext& tls,
              std::chrono::milliseconds timeout);
  HTTPResponse send(HTTPRequest& req);

private:
  std::string port_;
  std::string host_;
  TlsClientContext& tls_;
  std::chrono::milliseconds timeout_;
};

} // namespace quorvex::agent
