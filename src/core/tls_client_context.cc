#include "core/tls_client_context.h"

#include "core/log.h"
#include "core/settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quorvex::agent {

namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;

namespace {

bool isIpAddress(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The system's hashed certificate folder (OpenSSL's default, or SSL_CERT_DIR).
std::string systemCertificateFolder() {
  const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env());
  return fromEnvironment != nullptr ? fromEnvironment : X509_get_default_cert_dir();
}

// The trusted authorities: the system's store and, when named, the extra CA file. The store is
// taken from its hashed folder, where OpenSSL reads an authority's certificate only when a chain
// needs it, rather than from the bundle of every authority, which would be parsed and held in
// memory whole (about 1 MB and 10 ms for each context). Without the folder, the default paths.
void load_root_certificates(ssl::context& context, const std::string& caFile) {
  error_code ec;
  struct stat st {};
  const auto folder = systemCertificateFolder();
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    context.add_verify_path(folder, ec);
  } else {
    context.set_default_verify_paths(ec);
  }
  if (!ec && !caFile.empty()) {
    context.load_verify_file(caFile, ec);
  }
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

[[noreturn]] void throwSslError() {
  throw boost::system::system_error(
      error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
}

} // namespace

bool TlsClientContext::TrustSource::operator==(const TrustSource& other) const {
  return path == other.path && device == other.device && inode == other.inode &&
         size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

TlsClientContext::TlsClientContext(const Settings& settings, std::string caFileSetting)
    : settings_(settings), caFileSetting_(std::move(caFileSetting)) {}

TlsClientContext::~TlsClientContext() {
  SSL_SESSION_free(session_);
}

TlsClientContext::TrustSource TlsClientContext::currentSource() const {
  TrustSource source;
  const auto setting = settings_.getSetting(caFileSetting_);
  if (!setting.is_string() || setting.get<std::string>().empty()) {
    return source;
  }
  source.path = setting.get<std::string>();
  struct stat st {};
  // A file that cannot be read now fails the build below; it is looked at again next time.
  if (::stat(source.path.c_str(), &st) == 0) {
    source.device = st.st_dev;
    source.inode = st.st_ino;
    source.size = st.st_size;
    source.modified = st.st_mtim;
  }
  return source;
}

TlsClientContext::Context TlsClientContext::build(const TrustSource& source) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Set before any stream is made on the context: a stream copies the mode when it is made.
  context->set_verify_mode(ssl::verify_peer);
  load_root_certificates(*context, source.path);
  return context;
}

TlsClientContext::Context TlsClientContext::context() {
  const auto source = currentSource();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!context_ || !(source == source_)) {
    LOG(debug) << "TLS trust for " << caFileSetting_ << " loaded";
    context_ = build(source);
    source_ = source;
    SSL_SESSION_free(session_);
    session_ = nullptr;
  }
  return context_;
}

void TlsClientContext::prepare(SSL* ssl, const Context& context, const std::string& host,
                               const std::string& port) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ok = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                                          SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!ok) {
    throwSslError();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A session is offered only to the server it was made with, on the context it was made on.
  if (session_ != nullptr && context == context_ && sessionPeer_ == host + ":" + port &&
      SSL_set_session(ssl, session_) != 1) {
    throwSslError();
  }
}

std::string TlsClientContext::failureText(SSL* ssl, const error_code& ec) {
  const auto verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) {
    return ec.message();
  }
  return ec.message() + ": " + X509_verify_cert_error_string(verified);
}

void TlsClientContext::remember(SSL* ssl, const Context& context, const std::string& host,
                                const std::string& port) {
  SSL_SESSION* session = SSL_get1_session(ssl);
  if (session != nullptr && SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    session = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (context != context_) {
    SSL_SESSION_free(session);
    return;
  }
  SSL_SESSION_free(session_);
  session_ = session;
  sessionPeer_ = host + ":" + port;
}

} // namespace quorvex::agent
