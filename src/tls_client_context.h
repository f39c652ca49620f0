// The TLS client side of one server the agent talks to (the identity server, the backend).
//
// Trust is the system's store plus the PEM file that a setting names, loaded into a new context
// for every connection. Every connection verifies the chain, checks that the certificate is for
// the configured host name or IP address, and sends a name as SNI.
#pragma once

#include <memory>
#include <string>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}
namespace boost::system {
class error_code;
}

namespace quorvex::agent {

class TlsClientContext {
public:
  using Context = std::shared_ptr<boost::asio::ssl::context>;

  // The identity server's (extra CA file "KEYCLOAK_CA_FILE") and the backend's ("BACKEND_CA_FILE").
  static TlsClientContext& identityServer();
  static TlsClientContext& backend();

  explicit TlsClientContext(std::string caFileSetting);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A context for the current settings. A connection keeps the pointer while it lives.
  // Throws the networking library's system error when the trust material cannot be loaded.
  Context context();

  // Binds a new connection to `host`: the certificate must be for it, and a name goes out as
  // SNI.
  static void prepare(ssl_st* ssl, const std::string& host);

  // The text of a failed handshake: the library's, with the reason a certificate was refused.
  static std::string failureText(ssl_st* ssl, const boost::system::error_code& ec);

private:
  const std::string caFileSetting_;
};

} // namespace quorvex::agent
