/*
 * Turns zebctl's command line into the JSON request the daemon expects. buildRequest dispatches on
 * args[0] to one builder per command. Each builder checks its argument count through
 * expectArguments, validates what it takes, fills the matching request type and returns its
 * toJson. A command line that does not form a request ends in a UsageError, and so does an unknown
 * command.
 */
#include "cli/request_builder.h"

#include "cli/password_prompt.h"
#include "cli/usage_error.h"
#include "local_client/input_validation.h"
#include "local_client/requests.h"
#include "local_client/wiped_on_exit.h"

#include <algorithm>
#include <cctype>

namespace quorvex::zebctl {

namespace {

using nlohmann::json;
using namespace quorvex::agent;

// Picks a uid look-up over a name look-up: "1000" is a uid, while "1000a" or "-1" is a name.
bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

json joinRequest(const std::vector<std::string>& args) {
  expectArguments(args, 2);
  // readPassword gives nullopt only at the end of input, which counts here as a usage error.
  auto password = readPassword("Password for " + args[2] + " in " + args[1] + ": ");
  if (!password) {
    throw UsageError("no password given");
  }
  JoinRequest request;
  request.domain = args[1];
  request.username = args[2];
  request.password = *password;
  // The local copy goes to wipe once it has been copied into the request; sendRequest wipes the
  // copy inside the returned JSON after the exchange.
  wipe(*password);
  return request.toJson();
}

json lookupRequest(const std::vector<std::string>& args) {
  expectArguments(args, 1);
  if (args[1].empty()) {
    throw UsageError("'lookup' needs a user name or a uid");
  }
  return LookupRequest{allDigits(args[1]) ? LookupRequest::Key::Uid : LookupRequest::Key::Name,
                       args[1]}
      .toJson();
}

json installRequest(const std::vector<std::string>& args) {
  // At least one package is needed. Arguments {"install", "a", "b"} give packages "a b", joined by
  // single spaces in argument order.
  if (args.size() < 2) {
    throw UsageError("'install' needs at least one package name");
  }
  std::string packages;
  for (std::size_t i = 1; i < args.size(); ++i) {
    packages += (i > 1 ? " " : "") + args[i];
  }
  return InstallRequest{packages}.toJson();
}

json forgetRequest(const std::vector<std::string>& args) {
  expectArguments(args, 1);
  if (!isValidQualifiedUserName(args[1])) {
    throw UsageError("'forget' needs a user name in full form, USER@DOMAIN");
  }
  return ForgetRequest{args[1], false}.toJson();
}

json sentRequest(const std::vector<std::string>& args) {
  expectArguments(args, 1);
  try {
    // The argument is sent exactly as parsed, with no check that it is an object or a known
    // request.
    return json::parse(args[1]);
  } catch (const json::parse_error& e) {
    throw UsageError(std::string("the request is not valid JSON: ") + e.what());
  }
}

// A command whose request has no members.
template <typename Request> json bareRequest(const std::vector<std::string>& args) {
  expectArguments(args, 0);
  return Request{}.toJson();
}

} // namespace

void expectArguments(const std::vector<std::string>& args, std::size_t count) {
  // args[0] is the command itself, so count arguments means count + 1 elements; "lookup" with 3
  // elements gives "'lookup' takes 1 argument". args must not be empty.
  if (args.size() != count + 1) {
    throw UsageError("'" + args[0] + "' takes " + std::to_string(count) + " argument" +
                     (count == 1 ? "" : "s"));
  }
}

// args must hold at least the command; run throws before calling here when it is empty.
json buildRequest(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "join") {
    return joinRequest(args);
  }
  if (command == "leave") {
    return bareRequest<DisjoinRequest>(args);
  }
  if (command == "lookup") {
    return lookupRequest(args);
  }
  if (command == "update") {
    return bareRequest<UpdateRequest>(args);
  }
  if (command == "install") {
    return installRequest(args);
  }
  if (command == "forget") {
    return forgetRequest(args);
  }
  if (command == "send") {
    return sentRequest(args);
  }
  throw UsageError("unknown command '" + command + "'");
}

} // namespace quorvex::zebctl
