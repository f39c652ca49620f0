/*
 * Carries out zebctl's one request to the daemon and turns the reply into an exit status.
 * exchangeWithDaemon connects, sends a single request and closes the connection. It uses the local
 * socket, and falls back to the TCP port only when no socket exists. report and reportFailure then
 * print the reply and choose kSucceeded, kFailed or kRefused.
 */
#include "cli/daemon_exchange.h"

#include "cli/exit_status.h"
#include "local_client/client.h"
#include "local_client/daemon_socket.h"
#include "local_client/protocol.h"
#include "local_client/replies.h"

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

namespace quorvex::zebctl {

using nlohmann::json;

namespace {

// A listing of a hundred thousand cached users fits.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

} // namespace

int exchangeWithDaemon(const json& request, json& reply) {
  using quorvex::agent::BoostClient;
  const std::string socket = quorvex::agent::kDaemonSocketPath;
  const std::string address = quorvex::agent::kDaemonAddress;
  const std::string port = std::to_string(quorvex::agent::BOOST_SERVICE_PORT);
  std::ostringstream said;
  // said collects the client's own messages, and those are written to standard output once the
  // connection attempt ends.
  BoostClient client(BoostClient::kMaxTimeout, &said, BoostClient::kConnectTimeout, kMaxReplyBytes);
  // The port only when there is no socket; a socket that is refused is told apart from a daemon
  // that is not running.
  const auto local = client.connectLocal(socket);
  // The port is tried only when the socket is Absent; a Refused socket never falls back to the
  // port.
  const bool connected =
      local == BoostClient::LocalConnect::Connected ||
      (local == BoostClient::LocalConnect::Absent && client.connect(address, port));
  std::cout << said.str() << std::flush;
  if (!connected) {
    if (local == BoostClient::LocalConnect::Refused) {
      std::cerr << "zebctl: " << socket << " is not trusted as the zeb-agent daemon's socket\n";
    } else {
      std::cerr << "zebctl: the zeb-agent daemon is not running (nothing answers on " << socket
                << " or " << address << ":" << port << ")\n";
    }
    return kNoDaemon;
  }
  try {
    reply = client.send(request);
  } catch (const std::exception& e) {
    // The connection is closed on both paths before the function returns.
    client.close();
    std::cerr << "zebctl: no usable reply from the zeb-agent daemon: " << e.what() << "\n";
    return kFailed;
  }
  client.close();
  return kSucceeded;
}

bool isSuccess(const json& reply) {
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  // {"status":true} and {"status":{...}} are successes; {"status":false}, {"status":"x"} or a
  // reply that is not an object are not.
  return status != reply.end() && (status->is_object() || *status == true);
}

int report(const json& reply) {
  if (!isSuccess(reply)) {
    return reportFailure(reply);
  }
  const auto& status = reply["status"];
  if (status.is_object()) {
    // A look-up record.
    std::cout << status.dump(2) << "\n";
    return kSucceeded;
  }
  json rest = reply;
  rest.erase("status");
  // {"status":true} prints "ok"; {"status":true,"version":"v"} prints the object {"version":"v"}.
  std::cout << (rest.empty() ? std::string("ok") : rest.dump(2)) << "\n";
  return kSucceeded;
}

int reportFailure(const json& reply) {
  if (!reply.is_object() || !reply.contains("status")) {
    std::cerr << "zebctl: unexpected reply from the zeb-agent daemon: " << reply.dump() << "\n";
    return kFailed;
  }
  // Only a reply that Verdict recognises as PermissionDenied becomes kRefused; every other failure
  // below is kFailed.
  const auto verdict = quorvex::agent::Verdict::fromJson(reply);
  if (verdict && verdict->kind() == quorvex::agent::FailureKind::PermissionDenied) {
    std::cerr << "zebctl: permission denied: the zeb-agent daemon refuses this request from uid "
              << ::getuid() << "; run the command as root\n";
    return kRefused;
  }
  std::cerr << "zebctl: failed: ";
  const auto description = reply.find("status_description");
  if (description == reply.end()) {
    std::cerr << "(the daemon gave no description)";
  } else if (description->is_string()) {
    // A string description is printed without JSON quotes; any other type is printed as JSON.
    std::cerr << description->get<std::string>();
  } else {
    std::cerr << description->dump();
  }
  std::cerr << "\n";
  return kFailed;
}

} // namespace quorvex::zebctl
