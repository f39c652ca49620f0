// One HTTP exchange with a server, as the sign-in and the look-ups make it: the seam between
// what they decide and the network. The daemon's exchange goes through HTTPClient or HTTPSClient;
// a test hands in one that answers from a table.
#pragma once

#include "core/http_client.h"

#include <string>

namespace quorvex::agent {

class TlsClientContext;

// Where a request goes: host (a name or an address) and port, over TLS verified with `tls`, or
// plain when `tls` is null.
struct HttpEndpoint {
  std::string host;
  std::string port;
  TlsClientContext* tls = nullptr;
};

class HttpExchange {
public:
  virtual ~HttpExchange() = default;
  // The server's response, whatever its status. Throws the failures of exchange_failures.h when
  // no response comes.
  virtual HTTPResponse send(const HttpEndpoint& server, HTTPRequest& req) = 0;
};

// The exchange over the network. Any thread.
HttpExchange& networkExchange();

} // namespace quorvex::agent
