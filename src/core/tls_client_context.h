// The TLS client side of one server the agent talks to (the identity server, the backend).
//
// Trust is the system's store plus the PEM file that a setting names. The context holding it is
// built at first use and built again only when that setting or the file itself changes (path,
// inode, size, modification time), so a replaced CA file is picked up without a restart and an
// unchanged one is not parsed again for every exchange. Every connection verifies the chain, checks
// that the certificate is for the configured host name or IP address, and sends a name as SNI.
//
// The session of the last successful exchange with a server is offered at the next connection
// to that same host and port, so that it can resume without a full handshake. A session belongs
// to the context it was made with and is dropped with it.
//
// Safe for use from several threads at once.
#pragma once

#include "core/client_export.h"
#include "local_client/setting_keys.h"

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

struct ssl_st;
struct ssl_session_st;

namespace boost::asio::ssl {
class context;
}
namespace boost::system {
class error_code;
}

namespace quorvex::agent {

class Settings;

class ZEB_EXPORT TlsClientContext {
public:
  using Context = std::shared_ptr<boost::asio::ssl::context>;

  // The extra CA file is the one the setting `caFileSetting` names: setting::KeycloakCAFile for
  // the identity server, setting::BackendCAFile for the backend. `settings` must outlive the
  // object.
  TlsClientContext(const Settings& settings, std::string caFileSetting);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // The context for the current settings. A connection keeps the pointer while it lives.
  // Throws the networking library's system error when the trust material cannot be loaded.
  Context context();

  // Binds a new connection made on `context` to host:port: the certificate must be for `host`,
  // a name goes out as SNI, and the last session with that server, if any, is offered.
  void prepare(ssl_st* ssl, const Context& context, const std::string& host,
               const std::string& port);
  // Keeps the session of a connection that completed an exchange, for the next connection.
  void remember(ssl_st* ssl, const Context& context, const std::string& host,
                const std::string& port);

  // The text of a failed handshake: the library's, with the reason a certificate was refused.
  static std::string failureText(ssl_st* ssl, const boost::system::error_code& ec);

private:
  // What the trust depends on besides the system store: the CA file setting and the file.
  struct TrustSource {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const TrustSource& other) const;
  };

  TrustSource currentSource() const;
  static Context build(const TrustSource& source);

  const Settings& settings_;
  const std::string caFileSetting_;
  std::mutex mutex_;
  TrustSource source_;
  Context context_;
  std::string sessionPeer_;
  ssl_session_st* session_ = nullptr;
};

} // namespace quorvex::agent
