#include "tls_client_context.h"

#include "context.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorvex::agent {

namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;

namespace {

bool isIpAddress(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

[[noreturn]] void throwSslError() {
  // ERR_get_error takes the oldest error on this thread's OpenSSL queue.
  throw boost::system::system_error(
      error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
}

} // namespace

TlsClientContext& TlsClientContext::identityServer() {
  // Never deleted, so it stays valid through static destruction.
  static auto* instance = new TlsClientContext("KEYCLOAK_CA_FILE");
  return *instance;
}

TlsClientContext& TlsClientContext::backend() {
  static auto* instance = new TlsClientContext("BACKEND_CA_FILE");
  return *instance;
}

TlsClientContext::TlsClientContext(std::string caFileSetting)
    : caFileSetting_(std::move(caFileSetting)) {}

TlsClientContext::~TlsClientContext() = default;

// Builds a new context on every call, so a changed CA setting takes effect on the next connection.
TlsClientContext::Context TlsClientContext::context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Set before any stream is made on the context: a stream copies the mode when it is made.
  context->set_verify_mode(ssl::verify_peer);
  error_code ec;
  // If this fails, the CA file is skipped and the error is thrown below.
  context->set_default_verify_paths(ec);
  const auto caFile = AgentContext::getInstance().getSetting(caFileSetting_);
  // A missing, non-string or empty setting leaves only the system store.
  if (!ec && caFile.is_string() && !caFile.get<std::string>().empty()) {
    context->load_verify_file(caFile.get<std::string>(), ec);
  }
  if (ec) {
    throw boost::system::system_error(ec);
  }
  return context;
}

void TlsClientContext::prepare(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name sets
  // both the host check and SNI.
  const bool ok = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                                          SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!ok) {
    throwSslError();
  }
}

std::string TlsClientContext::failureText(SSL* ssl, const error_code& ec) {
  const auto verified = SSL_get_verify_result(ssl);
  // X509_V_OK means no certificate reason is recorded, so only the library's message is returned.
  if (verified == X509_V_OK) {
    return ec.message();
  }
  return ec.message() + ": " + X509_verify_cert_error_string(verified);
}

} // namespace quorvex::agent
