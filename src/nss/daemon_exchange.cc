#include "nss/daemon_exchange.h"

#include "local_client/client.h"
#include "local_client/input_validation.h"
#include "local_client/paths.h"
#include "local_client/protocol.h"
#include "nss/kept_connection.h"

#include <unistd.h>

namespace quorvex::agent {

using nlohmann::json;

json lookupByName(const std::string& name) {
  return {{"type", request_type::Lookup}, {"name", name}};
}

json lookupByNumber(unsigned number) {
  return {{"type", request_type::Lookup}, {"uid", std::to_string(number)}};
}

std::optional<json> recordOfReply(const json& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const auto status = reply.find("status");
  if (status == reply.end() || (status->is_boolean() && !status->get<bool>())) {
    return std::nullopt;
  }
  return *status;
}

NssOutcome outcomeWithoutRecord(const json& reply) {
  if (!reply.is_object()) {
    return NssOutcome::NotFound;
  }
  const auto text = reply.find("status_description");
  const bool busy = text != reply.end() && text->is_string() &&
                    text->get_ref<const std::string&>() == failure_text::LookupsBusy;
  return busy ? NssOutcome::Unavailable : NssOutcome::NotFound;
}

Exchange daemonExchange() {
  // Shared by the databases; never destroyed, as a thread may still be looking up at exit.
  static auto* const connection =
      new KeptConnection(kDaemonSocketPath, kDaemonAddress, std::to_string(BOOST_SERVICE_PORT));
  return [](const json& request) -> std::optional<json> {
    try {
      // Root's processes (sssd's above all) keep their connection. Another user's processes do
      // not: the daemon lets each such user hold only a few connections at once, and a connection
      // kept by every process of theirs would spend that allowance on idle ones.
      return ::geteuid() == 0 ? connection->ask(request) : askDaemon(request);
    } catch (...) {
      return std::nullopt;
    }
  };
}

bool isAskableName(const char* name) {
  return name != nullptr && isValidUserName(name);
}

} // namespace quorvex::agent
