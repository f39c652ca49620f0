/*
 * Builds the backend's address, port and encryption choice from the settings and turns them into
 * an HTTP endpoint with Backend trust when encrypted and Plain trust otherwise.
 */
#include "core/backend_server.h"

#include "core/log.h"
#include "core/settings.h"

namespace quorvex::agent {

BackendServer BackendServer::fromSettings(const Settings& settings) {
  return {settings.getSetting(setting::BackendServerIP).get<std::string>(),
          settings.getSetting(setting::BackendServerPort).get<std::string>(), tlsSetting(settings)};
}

bool BackendServer::tlsSetting(const Settings& settings) {
  // Only the JSON boolean false turns encryption off; any other value, including the string
  // "false", counts as encrypted.
  return settings.getSetting(setting::BackendTLS) != nlohmann::json(false);
}

HttpEndpoint BackendServer::endpoint() const {
  return {host, port, tls ? Trust::Backend : Trust::Plain};
}

void warnIfBackendLinkPlain(const Settings& settings) {
  if (!BackendServer::tlsSetting(settings)) {
    LOG(warning) << "the backend link is not encrypted: BACKEND_TLS is false";
  }
}

} // namespace quorvex::agent
