// zebctl: the administrator's command-line tool for the zeb-agent daemon. Each command sends one
// request to the daemon on 127.0.0.1:8549 and prints its answer; check looks at the login stack
// as installed.
#include "cli/daemon_exchange.h"
#include "cli/exit_status.h"
#include "cli/login_stack_check.h"
#include "cli/request_builder.h"
#include "cli/status_report.h"
#include "cli/usage_error.h"
#include "cli/users_report.h"
#include "local_client/requests.h"
#include "local_client/version.h"
#include "local_client/wiped_on_exit.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace quorvex::zebctl {
namespace {

using nlohmann::json;

// Whether a report command (status, users) asks for JSON: its only argument may be --json.
bool wantsJson(const std::vector<std::string>& args) {
  const bool asJson = args.size() == 2 && args[1] == "--json";
  if (args.size() > 1 && !asJson) {
    throw UsageError("'" + args[0] + "' takes no argument but --json");
  }
  return asJson;
}

// Sends a request with no members and has the reply of a success printed by show.
template <typename Request, typename Show> int reportOf(Show&& show) {
  json reply;
  if (const int failed = exchangeWithDaemon(Request{}.toJson(), reply)) {
    return failed;
  }
  if (!isSuccess(reply) || !reply.is_object() || !reply["status"].is_boolean()) {
    return reportFailure(reply);
  }
  std::cout << show(reply);
  return kSucceeded;
}

int status(const std::vector<std::string>& args) {
  const bool asJson = wantsJson(args);
  return reportOf<quorvex::agent::StatusRequest>([asJson](const json& reply) {
    return asJson ? statusJson(reply) + "\n" : statusText(reply);
  });
}

int users(const std::vector<std::string>& args) {
  const bool asJson = wantsJson(args);
  return reportOf<quorvex::agent::UsersRequest>([asJson](const json& reply) {
    return asJson ? usersJson(reply) + "\n" : usersText(reply, std::time(nullptr));
  });
}

int check(const std::vector<std::string>& args) {
  expectArguments(args, 0);
  if (::geteuid() != 0) {
    std::cerr << "zebctl: 'check' reads root's files; run the command as root\n";
    return kRefused;
  }
  return runLoginStackChecks(std::cout);
}

// A request built from the command line, sent, and its reply reported; the password of a join
// does not outlive the exchange.
int sendRequest(const std::vector<std::string>& args) {
  json request = buildRequest(args);
  json reply;
  const int failed = exchangeWithDaemon(request, reply);
  if (auto password = request.find("password");
      password != request.end() && password->is_string()) {
    quorvex::agent::wipe(password->get_ref<std::string&>());
  }
  return failed ? failed : report(reply);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    throw UsageError("no command given");
  }
  if (args[0] == "status") {
    return status(args);
  }
  if (args[0] == "users") {
    return users(args);
  }
  if (args[0] == "check") {
    return check(args);
  }
  return sendRequest(args);
}

} // namespace
} // namespace quorvex::zebctl

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << quorvex::zebctl::kUsageText;
    return quorvex::zebctl::kSucceeded;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "zeb-agent " << quorvex::agent::agentVersion() << "\n";
    return quorvex::zebctl::kSucceeded;
  }
  try {
    return quorvex::zebctl::run(args);
  } catch (const quorvex::zebctl::UsageError& e) {
    std::cerr << "zebctl: " << e.what() << "\n\n" << quorvex::zebctl::kUsageText;
    return quorvex::zebctl::kUsage;
  }
}
