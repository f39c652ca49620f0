#include "nss/daemon_exchange.h"

#include "local_client/client.h"
#include "local_client/input_validation.h"
#include "local_client/paths.h"
#include "local_client/protocol.h"
#include "local_client/replies.h"
#include "local_client/requests.h"
#include "nss/kept_connection.h"

#include <unistd.h>

namespace quorvex::agent {

using nlohmann::json;

json lookupByName(const std::string& name) {
  return LookupRequest::byName(name).toJson();
}

json lookupByNumber(unsigned number) {
  return LookupRequest::byUid(number).toJson();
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
  const auto verdict = Verdict::fromJson(reply);
  const bool busy = verdict && verdict->kind() == FailureKind::LookupsBusy;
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
