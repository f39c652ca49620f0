// zebctl: the administrator's command-line tool for the zeb-agent daemon. Each command sends one
// request to the daemon on 127.0.0.1:8549 and prints its answer.
#include "client.h"
#include "protocol.h"
#include "wiped_on_exit.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::agent::BoostClient;
using quorvex::agent::wipe;

enum ExitStatus : int {
  kSucceeded = 0,
  kFailed = 1,
  kUsage = 2,
  kNoDaemon = 3,
  kRefused = 4,
};

constexpr const char* kUsageText = R"(usage: zebctl COMMAND [ARGUMENT...]

Sends one request to the zeb-agent daemon on 127.0.0.1:8549 and prints its answer.

commands:
  join DOMAIN USER     join this machine to DOMAIN with the domain administrator USER; the
                       password is asked for on the terminal, or read as one line from
                       standard input when that is not a terminal
  leave                leave the domain
  lookup NAME|UID      look up a domain user by name, or by uid when the argument is all digits
  update               download pending operating-system updates
  install PACKAGE...   install Debian packages
  send JSON            send JSON as the request and print the reply
  --help               show this text

exit status: 0 done, 1 the daemon answered with a failure or gave no usable reply,
2 usage error, 3 the daemon is not running, 4 the daemon refuses this user (run as root)
)";

class UsageError : public std::exception {
public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

// The terminal settings to put back if a signal ends the program while echo is off.
termios savedTerminal{};
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndStop(int number) {
  if (echoIsOff) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  }
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// One line from standard input, without its line end; nullopt at the end of input.
std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// The password: typed without echo when standard input is a terminal, otherwise its first line.
std::optional<std::string> readPassword(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return readLine();
  }
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::signal(number, restoreTerminalAndStop);
  }
  echoIsOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  // Asked only once echo is off, so an answer typed right after the prompt is neither shown
  // nor flushed away.
  std::cerr << prompt << std::flush;
  auto password = readLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  echoIsOff = 0;
  return password;
}

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

void expectArguments(const std::vector<std::string>& args, std::size_t count) {
  if (args.size() != count + 1) {
    throw UsageError("'" + args[0] + "' takes " + std::to_string(count) + " argument" +
                     (count == 1 ? "" : "s"));
  }
}

// The request a command line asks for.
json buildRequest(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "join") {
    expectArguments(args, 2);
    auto password = readPassword("Password for " + args[2] + " in " + args[1] + ": ");
    if (!password) {
      throw UsageError("no password given");
    }
    json request = {{"type", quorvex::agent::request_type::Join},
                    {"domain", args[1]},
                    {"username", args[2]},
                    {"password", *password}};
    wipe(*password);
    return request;
  }
  if (command == "leave") {
    expectArguments(args, 0);
    return {{"type", quorvex::agent::request_type::Disjoin}};
  }
  if (command == "lookup") {
    expectArguments(args, 1);
    if (args[1].empty()) {
      throw UsageError("'lookup' needs a user name or a uid");
    }
    return {{"type", quorvex::agent::request_type::Lookup},
            {allDigits(args[1]) ? "uid" : "name", args[1]}};
  }
  if (command == "update") {
    expectArguments(args, 0);
    return {{"type", quorvex::agent::request_type::Update}};
  }
  if (command == "install") {
    if (args.size() < 2) {
      throw UsageError("'install' needs at least one package name");
    }
    std::string packages;
    for (std::size_t i = 1; i < args.size(); ++i) {
      packages += (i > 1 ? " " : "") + args[i];
    }
    return {{"type", quorvex::agent::request_type::Install}, {"target", packages}};
  }
  if (command == "send") {
    expectArguments(args, 1);
    try {
      return json::parse(args[1]);
    } catch (const json::parse_error& e) {
      throw UsageError(std::string("the request is not valid JSON: ") + e.what());
    }
  }
  throw UsageError("unknown command '" + command + "'");
}

// Prints the reply and tells the exit status it stands for.
int report(const json& reply) {
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  if (status == reply.end()) {
    std::cerr << "zebctl: unexpected reply from the zeb-agent daemon: " << reply.dump() << "\n";
    return kFailed;
  }
  if (status->is_object()) {
    // A look-up record.
    std::cout << status->dump(2) << "\n";
    return kSucceeded;
  }
  if (*status == true) {
    json rest = reply;
    rest.erase("status");
    std::cout << (rest.empty() ? std::string("ok") : rest.dump(2)) << "\n";
    return kSucceeded;
  }
  const auto description = reply.find("status_description");
  if (description != reply.end() && description->is_string() &&
      description->get<std::string>() == quorvex::agent::failure_text::PermissionDenied) {
    std::cerr << "zebctl: permission denied: the zeb-agent daemon refuses this request from uid "
              << ::getuid() << "; run the command as root\n";
    return kRefused;
  }
  std::cerr << "zebctl: failed: ";
  if (description == reply.end()) {
    std::cerr << "(the daemon gave no description)";
  } else if (description->is_string()) {
    std::cerr << description->get<std::string>();
  } else {
    std::cerr << description->dump();
  }
  std::cerr << "\n";
  return kFailed;
}

int exchange(const json& request) {
  BoostClient client;
  const std::string address = quorvex::agent::kDaemonAddress;
  const std::string port = std::to_string(quorvex::agent::BOOST_SERVICE_PORT);
  if (!client.connect(address, port)) {
    std::cerr << "zebctl: the zeb-agent daemon is not running (nothing answers on " << address
              << ":" << port << ")\n";
    return kNoDaemon;
  }
  json reply;
  try {
    reply = client.send(request);
  } catch (const std::exception& e) {
    client.close();
    std::cerr << "zebctl: no usable reply from the zeb-agent daemon: " << e.what() << "\n";
    return kFailed;
  }
  client.close();
  return report(reply);
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kUsageText;
    return kSucceeded;
  }
  json request;
  try {
    if (args.empty()) {
      throw UsageError("no command given");
    }
    request = buildRequest(args);
  } catch (const UsageError& e) {
    std::cerr << "zebctl: " << e.what() << "\n\n" << kUsageText;
    return kUsage;
  }
  const int status = exchange(request);
  if (auto password = request.find("password");
      password != request.end() && password->is_string()) {
    wipe(password->get_ref<std::string&>());
  }
  return status;
}
