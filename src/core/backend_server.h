// The management backend as the configuration names it: its address and port, and whether the
// link to it is encrypted. "BACKEND_TLS" is true unless it is the JSON value false, so a
// configuration written before the setting existed gets https and wss too.
#pragma once

#include "core/client_export.h"
#include "core/http_exchange.h"

#include <string>

namespace quorvex::agent {

class Settings;

struct BackendServer {
  std::string host;
  std::string port;
  bool tls = true;

  // Read from the configuration; a missing address or port fails with the JSON library's error.
  static BackendServer fromSettings(const Settings& settings);
  static bool tlsSetting(const Settings& settings);

  // Over https (verified with "BACKEND_CA_FILE") or plain http.
  HttpEndpoint endpoint() const;
};

// Logs at warning that the backend link is not encrypted, when "BACKEND_TLS" is false.
ZEB_EXPORT void warnIfBackendLinkPlain(const Settings& settings);

} // namespace quorvex::agent
