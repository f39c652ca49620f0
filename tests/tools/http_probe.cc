// Performs one exchange with the agent's HTTP or HTTPS client, configured from the agent's own
// configuration file, and prints the outcome. Used by the system tests.
//
//   http_probe [--no-host] http|https|https-backend HOST PORT METHOD TARGET [BODY]
//
// "https" trusts as for the identity server ("KEYCLOAK_CA_FILE"), "https-backend" as for the
// backend ("BACKEND_CA_FILE").
//
// Prints "status <code>", a line feed and the body, or "error <text>" (exit status 1).
#include "core/context.h"
#include "core/exchange_failures.h"
#include "core/http_client.h"
#include "core/logging_setup.h"
#include "core/tls_client_context.h"
#include "local_client/setting_keys.h"
#include "server/service_handlers.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace agent = quorvex::agent;
namespace http = boost::beast::http;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool withHost = true;
  if (!args.empty() && args.front() == "--no-host") {
    withHost = false;
    args.erase(args.begin());
  }
  if (args.size() < 5 || (args[0] != "http" && args[0] != "https" && args[0] != "https-backend")) {
    std::cerr << "usage: http_probe [--no-host] http|https|https-backend HOST PORT METHOD TARGET "
                 "[BODY]\n";
    return 2;
  }
  agent::AgentContext settings;
  agent::setUpLogging(settings.getConfig());
  agent::HTTPRequest req(http::string_to_verb(args[3]), args[4], 11);
  if (withHost) {
    req.set(http::field::host, args[1]);
  }
  if (args.size() > 5) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = args[5];
    req.prepare_payload();
  }
  try {
    agent::TlsClientContext tls(settings, args[0] == "https" ? agent::setting::KeycloakCAFile
                                                             : agent::setting::BackendCAFile);
    const auto timeout = agent::httpTimeout(settings);
    const auto response = args[0] == "http"
                              ? agent::HTTPClient(args[1], args[2], timeout).send(req)
                              : agent::HTTPSClient(args[1], args[2], tls, timeout).send(req);
    std::cout << "status " << response.result_int() << "\n" << response.body();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << agent::failureText(e);
    return 1;
  }
}
