// The verifier the offline cache keeps in place of a password: a salted, slow crypt(3) string
// made with the system's preferred method, checked in constant time.
#pragma once

#include <string>

namespace quorvex::agent {

class PasswordVerifier {
public:
  // A new verifier with a fresh random salt. Throws when the system cannot make one.
  static std::string make(const std::string& password);
  // True only for a well-formed crypt string that the password reproduces.
  static bool verify(const std::string& password, const std::string& verifier);
};

} // namespace quorvex::agent
