// The exchange over the network: HTTPClient, or HTTPSClient with the trust the endpoint names;
// each stage bounded by the settings' "HTTP_TIMEOUT_SECONDS" as it stands at the exchange.
// Any thread.
#pragma once

#include "core/client_export.h"
#include "core/http_exchange.h"

namespace quorvex::agent {

class Settings;
class TlsClientContext;

class ZEB_EXPORT NetworkExchange : public HttpExchange {
public:
  // All three must outlive the object.
  NetworkExchange(const Settings& settings, TlsClientContext& identityServer,
                  TlsClientContext& backend);
  HTTPResponse send(const HttpEndpoint& server, HTTPRequest& req) override;

private:
  const Settings& settings_;
  TlsClientContext& identityServer_;
  TlsClientContext& backend_;
};

} // namespace quorvex::agent
