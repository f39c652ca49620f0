#include "core/exchange_failures.h"

#include "local_client/protocol.h"

namespace quorvex::agent {

std::string failureText(const std::exception& failure) {
  if (dynamic_cast<const ResolveFailure*>(&failure) != nullptr) {
    return std::string(failure_text::ResolveError);
  }
  if (dynamic_cast<const TimeoutFailure*>(&failure) != nullptr) {
    return std::string(failure_text::Timeout);
  }
  return failure.what();
}

} // namespace quorvex::agent
