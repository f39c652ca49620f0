#include "nss/kept_connection.h"

#include "local_client/client.h"
#include "nss/fork_closed_descriptors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <utility>

namespace quorvex::agent {

namespace {

// The exchange found the connection closed by the daemon before it answered.
bool closedByDaemon(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::broken_pipe;
}

} // namespace

KeptConnection::KeptConnection(std::string socketPath, std::string host, std::string port)
    : socketPath_(std::move(socketPath)), host_(std::move(host)), port_(std::move(port)) {}

KeptConnection::~KeptConnection() {
  forgetInherited();
}

void KeptConnection::Closer::operator()(BoostClient* client) const {
  ForkClosedDescriptors::close(client->release());
  delete client;
}

KeptConnection::Client KeptConnection::connect() const {
  Client client(std::make_unique<BoostClient>(BoostClient::kMaxTimeout, nullptr).release());
  if (!client->connectToDaemon(socketPath_, host_, port_)) {
    return nullptr;
  }
  ForkClosedDescriptors::add(client->descriptor());
  return client;
}

// In a child: the parent's connection, whose descriptor was closed here at the fork. Its number
// may name something else of this process's by now, so it is not closed again.
void KeptConnection::forgetInherited() {
  if (client_ && owner_ != ::getpid()) {
    static_cast<void>(client_->release());
    client_.reset();
  }
}

std::optional<nlohmann::json> KeptConnection::ask(const nlohmann::json& request) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock) {
    const auto own = connect();
    return own ? std::optional(own->send(request)) : std::nullopt;
  }
  forgetInherited();
  for (;;) {
    const bool kept = client_ != nullptr;
    if (!kept) {
      client_ = connect();
      if (!client_) {
        return std::nullopt;
      }
      owner_ = ::getpid();
    }
    try {
      return client_->send(request);
    } catch (const boost::system::system_error& e) {
      client_.reset();
      if (!kept || !closedByDaemon(e.code())) {
        throw;
      }
    } catch (...) {
      client_.reset();
      throw;
    }
  }
}

} // namespace quorvex::agent
