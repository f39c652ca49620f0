#include "nss/daemon_exchange.h"

#include "local_client/client.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"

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

Exchange daemonExchange() {
  return [](const json& request) -> std::optional<json> {
    try {
      return askDaemon(request);
    } catch (...) {
      return std::nullopt;
    }
  };
}

bool isAskableName(const char* name) {
  return name != nullptr && isValidUserName(name);
}

} // namespace quorvex::agent
