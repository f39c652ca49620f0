// Overwriting secrets (passwords and their serialised copies) before their memory is released,
// so that they do not linger in freed heap blocks or core dumps.
#pragma once

#include <string.h>

#include <string>

namespace quorvex::agent {

// Overwrites the secret's bytes, then empties it.
inline void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Wipes a string when the scope ends, however it ends.
class WipedOnExit {
public:
  explicit WipedOnExit(std::string& secret) : secret_(secret) {}
  ~WipedOnExit() { wipe(secret_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
  std::string& secret_;
};

} // namespace quorvex::agent
