// Messages the backend pushes on the websocket: the received text, through policy application,
// to the command carried out (as the request that stands for it) and the handler that would run
// it, with stand-in handlers in the
// registry (the Install stand-in checks the target as the Install task does, and stops there).
//
// Properties: nothing throws; a text that is not a JSON object within the limits of outside text,
// or whose "message" is not a string, dispatches nothing; "unregistered computer" dispatches
// Disjoin, "UPDATE" Update, "install <target>" Install with that target, "revoke <user@domain>"
// Forget of that user (a valid user name in full form, nothing else after the word and one
// space), anything else nothing;
// the package names an Install target is taken as are words that apt-get can only take as
// package names, and together they are the whole target.
#include "core/bounded_json.h"
#include "fuzz_support.h"
#include "link/policy_manager.h"
#include "server/service_handlers.h"
#include "stand_in_handlers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
using zeb_fuzz::check;

// The policy text of a pushed message, decided without the agent's parsing function.
std::optional<std::string> policyOf(const std::string& text) {
  // No JSON text holds a zero byte (the JSON library alone would stop reading at one).
  if (text.size() > quorvex::agent::kMaxPeerTextBytes || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const auto value = json::parse(text, nullptr, false, false);
  if (value.is_discarded() || zeb_fuzz::nestingDepth(value) > quorvex::agent::kMaxJsonNesting ||
      !value.is_object() || !value.contains("message") || !value["message"].is_string()) {
    return std::nullopt;
  }
  return value["message"].get<std::string>();
}

bool userChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-").find(c) != std::string_view::npos;
}

// "user@domain": a name of user characters (and "+") not starting with "-", "." or "..", at
// most 256 bytes, one "@"; a domain of at most 64 characters not starting with "-" or ".".
bool qualifiedUserName(const std::string& name) {
  const auto at = name.find('@');
  if (name.empty() || name.size() > 256 || at == std::string::npos || at == 0 ||
      name.find('@', at + 1) != std::string::npos || name[0] == '-') {
    return false;
  }
  const auto user = name.substr(0, at);
  const auto domain = name.substr(at + 1);
  for (const char c : user) {
    if (!userChar(c) && c != '+') {
      return false;
    }
  }
  if (domain.empty() || domain.size() > 64 || domain[0] == '-' || domain[0] == '.') {
    return false;
  }
  for (const char c : domain) {
    if (!userChar(c)) {
      return false;
    }
  }
  return true;
}

// The request a policy text stands for.
std::optional<json> requestOf(const std::string& policy) {
  const std::string install = "install ";
  const std::string revoke = "revoke ";
  if (policy.rfind(revoke, 0) == 0 && qualifiedUserName(policy.substr(revoke.size()))) {
    return json{{"type", "Forget"}, {"name", policy.substr(revoke.size())}, {"reason", "revoked"}};
  }
  if (policy == "unregistered computer") {
    return json{{"type", "Disjoin"}};
  }
  if (policy == "UPDATE") {
    return json{{"type", "Update"}};
  }
  if (policy.rfind(install, 0) == 0) {
    return json{{"type", "Install"}, {"target", policy.substr(install.size())}};
  }
  return std::nullopt;
}

bool lowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A word apt-get takes as a package name (with a version or release), never as an option.
bool packageWord(const std::string& word) {
  if (word.size() < 2 || !lowerOrDigit(word[0])) {
    return false;
  }
  for (const char c : word) {
    const bool allowed = lowerOrDigit(c) || (c >= 'A' && c <= 'Z') ||
                         std::string_view("+.-=/~:_").find(c) != std::string_view::npos;
    if (!allowed) {
      return false;
    }
  }
  return true;
}

void checkInstallNames(const std::string& target, const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    check(packageWord(name), "an accepted install name is a package word");
    joined += (joined.empty() ? "" : " ") + name;
  }
  check(!names.empty() && joined == target, "the accepted names are the whole target");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeb_fuzz::initialiseDispatch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zeb_fuzz::dispatched().clear();
  // Each command handed to the stand-in of the request that stands for it.
  static quorvex::agent::PolicyManager manager([](const quorvex::agent::PushedCommand& command) {
    std::visit([](const auto& request) { zeb_fuzz::registry().handle(request.toJson()); }, command);
  });
  manager.applyPushedMessage(text);
  const auto& calls = zeb_fuzz::dispatched();

  const auto policy = policyOf(text);
  const auto request = policy ? requestOf(*policy) : std::nullopt;
  if (!request) {
    check(calls.empty(), "a text that stands for no request dispatches nothing");
    return 0;
  }
  check(calls.size() == 1, "a policy dispatches one request");
  check(calls[0].request == *request, "the policy dispatches its request");
  if (calls[0].installNames) {
    checkInstallNames((*request)["target"].get<std::string>(), *calls[0].installNames);
  }
  return 0;
}
