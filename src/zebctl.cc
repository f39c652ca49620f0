// zebctl: the administrator's command-line tool for the zeb-agent daemon. Each command sends one
// request to the daemon on 127.0.0.1:8549 and prints its answer; check looks at the login stack
// as installed.
#include "cli/daemon_exchange.h"
#include "cli/exit_status.h"
#include "cli/login_stack_check.h"
#include "cli/request_builder.h"
#include "cli/status_report.h"
#include "cli/usage_error.h"
#include "protocol.h"
#include "wiped_on_exit.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace quorvex::zebctl {
namespace {

using nlohmann::json;

int status(const std::vector<std::string>& args) {
  const bool asJson = args.size() == 2 && args[1] == "--json";
  if (args.size() > 1 && !asJson) {
    throw UsageError("'status' takes no argument but --json");
  }
  json reply;
  if (const int failed =
          exchangeWithDaemon({{"type", quorvex::agent::request_type::Status}}, reply)) {
    return failed;
  }
  if (!isSuccess(reply) || !reply.is_object() || !reply["status"].is_boolean()) {
    return reportFailure(reply);
  }
  std::cout << (asJson ? statusJson(reply) + "\n" : statusText(reply));
  return kSucceeded;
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
  try {
    return quorvex::zebctl::run(args);
  } catch (const quorvex::zebctl::UsageError& e) {
    std::cerr << "zebctl: " << e.what() << "\n\n" << quorvex::zebctl::kUsageText;
    return quorvex::zebctl::kUsage;
  }
}
