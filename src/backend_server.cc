/*
 * Reads the backend's address and TLS choice from the agent's settings, and sends each HTTP
 * request over TLS with the backend's client context, or in plain text.
 */
#include "backend_server.h"

#include "context.h"
#include "log.h"
#include "tls_client_context.h"

namespace quorvex::agent {

BackendServer BackendServer::fromSettings() {
  const auto& context = AgentContext::getInstance();
  // get<std::string> throws when a setting is not a JSON string, for example a port written as the
  // number 443.
  return {context.getSetting("BACKEND_SERVER_IP").get<std::string>(),
          context.getSetting("BACKEND_SERVER_PORT").get<std::string>(), tlsSetting()};
}

bool BackendServer::tlsSetting() {
  // Only the boolean false turns TLS off; any other value, the string "false" included, keeps it
  // on.
  return AgentContext::getInstance().getSetting("BACKEND_TLS") != nlohmann::json(false);
}

HTTPResponse BackendServer::send(HTTPRequest& req) const {
  if (tls) {
    // A new client is built for every request.
    return HTTPSClient(host, port, TlsClientContext::backend()).send(req);
  }
  return HTTPClient(host, port).send(req);
}

void warnIfBackendLinkPlain() {
  if (!BackendServer::tlsSetting()) {
    LOG(warning) << "the backend link is not encrypted: BACKEND_TLS is false";
  }
}

} // namespace quorvex::agent
