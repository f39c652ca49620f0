// The failures a caller of the daemon acts on (the PAM module maps them to PAM results, the NSS
// module to its statuses, zebctl to its exit statuses), each with its fixed text on the wire in
// one table. Any other failure travels as its own text.
#pragma once

#include <optional>
#include <string_view>

namespace quorvex::agent {

enum class FailureKind {
  // A request that is no object with a "type".
  NoType,
  // Bytes that are not one JSON value within the limits.
  Malformed,
  // A root-only request from another user.
  PermissionDenied,
  // An offline sign-in refused (no verifier, a wrong one, locked out, expired).
  NetworkDisconnected,
  // The identity server has the account locked for now.
  ExceedMaxLoginCount,
  // A server's name does not resolve.
  ResolveError,
  // An exchange with a server did not end in time.
  Timeout,
  // An unprivileged caller's sign-ins beyond its rate.
  TooManySignIns,
  // Every look-up thread stayed busy while the backend could be reached: try again later.
  LookupsBusy,
};

// The kind's text on the wire.
std::string_view wireText(FailureKind kind);
// The kind whose wire text is exactly text; nullopt for any other text.
std::optional<FailureKind> failureKindOf(std::string_view text);

} // namespace quorvex::agent
