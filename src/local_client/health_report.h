// How the daemon is doing, as the Status reply carries it under "health" (see zebctl(8)): what it
// answered and how fast, since its start and over the last 60 s. The kinds of each count have
// their names here, once: the reply's member names, zebctl's words and the metrics' label values.
// No figure names a user.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::agent {

// Where a look-up's answer came from: a record the agent keeps (a cached user, the domain's
// group), the backend's record, a uid made up for the name while the backend cannot be reached;
// or a failure reply (a name the backend does not know, an invalid name, every thread busy).
enum class LookupSource { Memory, Backend, Offline, Failed };
inline constexpr std::array<std::string_view, 4> kLookupSourceNames = {"memory", "backend",
                                                                       "offline", "failed"};

// How a sign-in ended: accepted online or offline, refused (a wrong password, no verifier, a
// server that refused or could not be reached), or refused because the user is locked out
// (offline, or by the identity server).
enum class SignInOutcome { Online, Offline, Refused, LockedOut };
inline constexpr std::array<std::string_view, 4> kSignInOutcomeNames = {"online", "offline",
                                                                        "refused", "locked_out"};

// What the backend pushed: its commands, or a text that stands for none.
enum class PushedKind { Leave, Update, Install, Revoke, Other };
inline constexpr std::array<std::string_view, 5> kPushedKindNames = {"leave", "update", "install",
                                                                     "revoke", "other"};

// The place of a kind in its names and in the report's counts.
template <typename Kind> constexpr std::size_t kindIndex(Kind kind) {
  return static_cast<std::size_t>(kind);
}

// A count since the daemon's start, and over the last 60 s: {"total":N,"last_60s":N}.
struct WindowCount {
  std::uint64_t total = 0;
  std::uint64_t last60s = 0;

  bool operator==(const WindowCount& other) const {
    return total == other.total && last60s == other.last60s;
  }
};

struct HealthReport {
  // The daemon's start, in seconds since the epoch.
  std::int64_t since = 0;
  // By LookupSource.
  std::array<WindowCount, 4> lookups{};
  // The latency of look-ups, from a request's arrival to its reply written, in seconds: the
  // replies written and the sum of their latencies since the start; the quantiles and the
  // longest over the last 60 s, unset while there was no reply then.
  struct Latency {
    WindowCount replies;
    double sum = 0;
    std::optional<double> p50;
    std::optional<double> p99;
    std::optional<double> max;
  } lookupLatency;
  // By SignInOutcome.
  std::array<WindowCount, 4> signIns{};
  WindowCount linkDrops;
  // Whole seconds since the link to the backend came up; unset while it is down.
  std::optional<std::int64_t> linkUpSeconds;
  // By PushedKind.
  std::array<WindowCount, 5> pushedMessages{};
  // The documents (and "configuration") still to be written.
  std::uint64_t storeWritesPending = 0;
  // Writes of the store or the configuration that failed.
  WindowCount storeWriteFailures;

  // Read leniently, as StatusReply is: a member missing or of another type reads as 0 or unset.
  // Both are with the other replies' (replies.cc).
  static HealthReport fromJson(const nlohmann::json& health);
  nlohmann::json toJson() const;
};

} // namespace quorvex::agent
