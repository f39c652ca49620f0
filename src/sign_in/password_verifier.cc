#include "sign_in/password_verifier.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>

namespace quorvex::agent {

namespace {

// crypt_data is large (tens of KiB): kept off the stack, and wiped after use.
struct CryptBuffer {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptBuffer() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

} // namespace

std::string PasswordVerifier::make(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    throw std::runtime_error("cannot make a password verifier salt");
  }
  CryptBuffer buffer;
  const char* hashed = crypt_rn(password.c_str(), setting, buffer.data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*') {
    throw std::runtime_error("cannot make a password verifier");
  }
  return hashed;
}

bool PasswordVerifier::verify(const std::string& password, const std::string& verifier) {
  if (verifier.empty() || verifier[0] != '$' ||
      crypt_checksalt(verifier.c_str()) != CRYPT_SALT_OK) {
    return false;
  }
  // The setting is a copy of its own, never a pointer into the buffer the output goes to.
  const std::string setting = verifier; // NOLINT(performance-unnecessary-copy-initialization)
  CryptBuffer buffer;
  const char* hashed =
      crypt_rn(password.c_str(), setting.c_str(), buffer.data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*') {
    return false;
  }
  const std::string result = hashed;
  return result.size() == verifier.size() &&
         CRYPTO_memcmp(result.data(), verifier.data(), verifier.size()) == 0;
}

} // namespace quorvex::agent
