#include "core/backend_server.h"
#include "local_client/setting_keys.h"

#include "core/context.h"
#include "core/log.h"
#include "core/tls_client_context.h"

namespace quorvex::agent {

BackendServer BackendServer::fromSettings() {
  return fromSettings(AgentContext::getInstance());
}

BackendServer BackendServer::fromSettings(const Settings& settings) {
  return {settings.getSetting(setting::BackendServerIP).get<std::string>(),
          settings.getSetting(setting::BackendServerPort).get<std::string>(), tlsSetting(settings)};
}

bool BackendServer::tlsSetting() {
  return tlsSetting(AgentContext::getInstance());
}

bool BackendServer::tlsSetting(const Settings& settings) {
  return settings.getSetting(setting::BackendTLS) != nlohmann::json(false);
}

HttpEndpoint BackendServer::endpoint() const {
  return {host, port, tls ? &TlsClientContext::backend() : nullptr};
}

HTTPResponse BackendServer::send(HTTPRequest& req) const {
  return networkExchange().send(endpoint(), req);
}

void warnIfBackendLinkPlain() {
  if (!BackendServer::tlsSetting()) {
    LOG(warning) << "the backend link is not encrypted: BACKEND_TLS is false";
  }
}

} // namespace quorvex::agent
