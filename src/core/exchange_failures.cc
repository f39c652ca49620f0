/*
 * Maps a caught failure to the text that replies carry for it.
 */
#include "core/exchange_failures.h"

#include "local_client/failure_kind.h"

namespace quorvex::agent {

std::string failureText(const std::exception& failure) {
  // The checks go by dynamic type, so a timeout, though it is a ConnectionFailure, gets its fixed
  // text, while other connection failures keep their own text.
  if (dynamic_cast<const ResolveFailure*>(&failure) != nullptr) {
    return std::string(wireText(FailureKind::ResolveError));
  }
  if (dynamic_cast<const TimeoutFailure*>(&failure) != nullptr) {
    return std::string(wireText(FailureKind::Timeout));
  }
  return failure.what();
}

} // namespace quorvex::agent
