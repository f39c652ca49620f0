/*
 * Sends a request over plain HTTP or HTTPS, choosing the TLS context by the endpoint's trust. Each
 * call builds a new client, with the timeout read from the settings at that moment.
 */
#include "core/network_exchange.h"

namespace quorvex::agent {

NetworkExchange::NetworkExchange(const Settings& settings, TlsClientContext& identityServer,
                                 TlsClientContext& backend)
    : settings_(settings), identityServer_(identityServer), backend_(backend) {}

HTTPResponse NetworkExchange::send(const HttpEndpoint& server, HTTPRequest& req) {
  const auto timeout = httpTimeout(settings_);
  switch (server.trust) {
  case Trust::IdentityServer:
    return HTTPSClient(server.host, server.port, identityServer_, timeout).send(req);
  case Trust::Backend:
    return HTTPSClient(server.host, server.port, backend_, timeout).send(req);
  case Trust::Plain:
    break;
  }
  // Trust::Plain reaches this line by breaking out of the switch. So does any trust value outside
  // the listed ones.
  return HTTPClient(server.host, server.port, timeout).send(req);
}

} // namespace quorvex::agent
