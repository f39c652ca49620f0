// Prints the requests the daemon's own parts hand to its request handlers, one a line as
// "NAME<TAB>TEXT", TEXT the compact JSON the local protocol carries for it: the auto-join's Join
// (with the default configuration), the ConnectWebsocket that follows a join, the repeat of an
// offline sign-in (user and password from the command line) and the requests of the backend's
// pushed commands. These never cross a socket, so tests/tools/protocol_capture.py takes their text
// from here.
//
//   internal_requests_probe USER PASSWORD
#include "core/context.h"
#include "link/policy_manager.h"
#include "local_client/requests.h"
#include "local_client/setting_keys.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::agent::PolicyManager;

// The request a pushed command becomes; a command the policy ignores is an error of the caller.
json pushed(const std::string& command) {
  auto request = PolicyManager::requestFor(command);
  if (!request) {
    throw std::runtime_error("no request for the pushed command " + command);
  }
  return *request;
}

} // namespace

int main(int argc, char** argv) {
  namespace request = quorvex::agent::request;
  namespace setting = quorvex::agent::setting;
  if (argc != 3) {
    std::cerr << "usage: internal_requests_probe USER PASSWORD\n";
    return 2;
  }
  const auto defaults = quorvex::agent::AgentContext::defaults();
  const auto text = [&defaults](const char* key) { return defaults.at(key).get<std::string>(); };
  const std::vector<std::pair<std::string, json>> rows = {
      {"daemon.auto_join.join",
       request::join(text(setting::AutoJoinDomain), text(setting::AutoJoinUsername),
                     text(setting::AutoJoinPassword))},
      {"daemon.join.connect_websocket", request::connectWebsocket()},
      {"daemon.sign_in.repeat_login", request::login(argv[1], argv[2])},
      {"daemon.pushed.disjoin", pushed("unregistered computer")},
      {"daemon.pushed.update", pushed("UPDATE")},
      {"daemon.pushed.install", pushed("install vim curl=7.88.1-10 jq/bookworm")},
      {"daemon.pushed.forget_revoked", pushed("revoke alice@quorvex")},
  };
  for (const auto& [name, value] : rows) {
    std::cout << name << '\t' << value.dump() << '\n';
  }
  return 0;
}
