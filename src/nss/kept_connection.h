// The NSS module's connection to the daemon, kept open between look-ups of one process: a
// process that resolves many names (sssd's proxy child, which loads the module, above all) pays
// the connection and the checks of the daemon's socket once instead of on every look-up.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvex::agent {

class BoostClient;

class KeptConnection {
public:
  // The daemon's Unix socket at socketPath, else its TCP port, as every client finds it.
  KeptConnection(std::string socketPath, std::string host, std::string port);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The daemon's reply to request; nullopt when no connection can be made. Throws as
  // BoostClient::send does when the exchange fails.
  //
  // One request at a time travels on the kept connection; a thread that finds it busy asks on a
  // connection of its own rather than wait. A kept connection the daemon has closed meanwhile
  // (it closes idle ones, and a restart closes all) is found so by the exchange, which is then
  // made once more on a new connection: only look-ups go this way, and asking one twice is
  // harmless. Any other failure drops the connection and is the caller's. A process made by
  // fork() keeps no descriptor of its parent's connections (see ForkClosedDescriptors) and makes
  // its own.
  std::optional<nlohmann::json> ask(const nlohmann::json& request);

private:
  // Closes a client's connection through ForkClosedDescriptors, where it was registered.
  struct Closer {
    void operator()(BoostClient* client) const;
  };
  using Client = std::unique_ptr<BoostClient, Closer>;

  Client connect() const;
  void forgetInherited();

  const std::string socketPath_;
  const std::string host_;
  const std::string port_;
  // Never waited for: a fork while it is held leaves the child with fresh connections only.
  std::mutex mutex_;
  Client client_;
  pid_t owner_ = 0;
};

} // namespace quorvex::agent
