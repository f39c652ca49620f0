/*
 * Supplies the process-wide HttpExchange: one NetworkExchange, created on first use and never
 * destroyed, that builds a fresh client for each request and sends it.
 */
#include "core/http_exchange.h"

namespace quorvex::agent {

namespace {

class NetworkExchange : public HttpExchange {
public:
  HTTPResponse send(const HttpEndpoint& server, HTTPRequest& req) override {
    if (server.tls != nullptr) {
      return HTTPSClient(server.host, server.port, *server.tls).send(req);
    }
    return HTTPClient(server.host, server.port).send(req);
  }
};

} // namespace

HttpExchange& networkExchange() {
  static NetworkExchange* exchange = new NetworkExchange();
  return *exchange;
}

} // namespace quorvex::agent
