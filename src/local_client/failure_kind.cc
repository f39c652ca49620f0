/*
 * Maps each failure kind to its wire text and back through one table, searched in order both ways.
 * Matching is exact, so text that differs by case or spacing gives nullopt. An unlisted kind gives
 * an empty view.
 */
#include "local_client/failure_kind.h"

#include <utility>

namespace quorvex::agent {

namespace {

// The one table of the kinds and their texts.
constexpr std::pair<FailureKind, std::string_view> kTexts[] = {
    {FailureKind::NoType, "ERROR : does not contain \"type\" in the msg"},
    {FailureKind::Malformed, "malformed request"},
    {FailureKind::PermissionDenied, "permission denied"},
    {FailureKind::NetworkDisconnected, "networkDisconnected"},
    {FailureKind::ExceedMaxLoginCount, "exceedMaxLoginCount"},
    {FailureKind::ResolveError, "resolve_error"},
    {FailureKind::Timeout, "timeout"},
    {FailureKind::TooManySignIns, "too many sign-in attempts"},
    {FailureKind::LookupsBusy, "look-ups busy: try again"},
};

} // namespace

std::string_view wireText(FailureKind kind) {
  for (const auto& [known, text] : kTexts) {
    if (known == kind) {
      return text;
    }
  }
  // Every enumerator has a row, so only a value outside the enumeration reaches this empty view.
  return {};
}

std::optional<FailureKind> failureKindOf(std::string_view text) {
  for (const auto& [kind, known] : kTexts) {
    if (known == text) {
      return kind;
    }
  }
  return std::nullopt;
}

} // namespace quorvex::agent
