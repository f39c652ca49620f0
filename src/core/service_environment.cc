/*
 * Reads a variable and unsets it in one step, so that child processes do not inherit it; the
 * number form accepts only a whole base-10 integer.
 */
#include "core/service_environment.h"

#include <cstdlib>

namespace quorvex::agent {

std::optional<std::string> takeVariable(const char* name) {
  const char* text = std::getenv(name);
  std::optional<std::string> value;
  if (text != nullptr) {
    // Copied before unsetenv, which may invalidate the pointer getenv returned.
    value = text;
  }
  ::unsetenv(name);
  return value;
}

std::optional<long long> takeNumberVariable(const char* name) {
  const auto text = takeVariable(name);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // Trailing text fails: for "12x" strtoll stops at "x", so the result is nullopt.
  return *end == '\0' ? std::optional<long long>(value) : std::nullopt;
}

} // namespace quorvex::agent
