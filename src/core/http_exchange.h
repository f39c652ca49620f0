// One HTTP exchange with a server, as the sign-in and the look-ups make it: the seam between
// what they decide and the network. The daemon's exchange is a NetworkExchange; a test hands in
// one that answers from a table.
#pragma once

#include "core/http_client.h"

#include <string>

namespace quorvex::agent {

// Whose trust verifies the server over TLS, or Plain for http.
enum class Trust { Plain, IdentityServer, Backend };

// Where a request goes: host (a name or an address) and port, over TLS verified with the trust
// of `trust`, or plain.
struct HttpEndpoint {
  std::string host;
  std::string port;
  Trust trust = Trust::Plain;
};

class HttpExchange {
public:
  virtual ~HttpExchange() = default;
  // The server's response, whatever its status. Throws the failures of exchange_failures.h when
  // no response comes.
  virtual HTTPResponse send(const HttpEndpoint& server, HTTPRequest& req) = 0;
};

} // namespace quorvex::agent
