/*
 * Builds the status display from the daemon's reply. Small helpers each read one or a few members
 * and fall back to "unknown" or a fixed word when a member is missing or of the wrong type.
 * statusText collects their results as name/value pairs, appends the health block decoded by
 * HealthReport::fromJson, and lays the pairs out with the values aligned in one column. statusJson
 * instead passes the reply on as JSON without its "status" member.
 */
#include "cli/status_report.h"

#include "cli/time_text.h"
#include "local_client/health_report.h"

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <vector>

namespace quorvex::zebctl {

namespace {

using nlohmann::json;

constexpr const char* kUnknown = "unknown";
// Where the values start: one column past the longest name.
constexpr int kValueColumn = 20;

std::string textOf(const json& reply, const char* key) {
  const auto it = reply.find(key);
  // Only a JSON string is taken; a number or null under the key shows as "unknown".
  return it != reply.end() && it->is_string() ? it->get<std::string>() : kUnknown;
}

std::string countOf(const json& reply, const char* key) {
  const auto it = reply.find(key);
  // Only unsigned integers are shown; a negative or fractional value such as -1 or 2.5 is not
  // is_number_unsigned, so it shows as "unknown".
  return it != reply.end() && it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                                       : kUnknown;
}

bool isTrue(const json& reply, const char* key) {
  const auto it = reply.find(key);
  // Comparing with true makes anything but boolean true count as false, including a missing key or
  // the string "true".
  return it != reply.end() && *it == true;
}

std::string membership(const json& reply) {
  // When joined is true but the domain member is missing, the line shows "unknown", not "(not
  // joined)".
  return isTrue(reply, "joined") ? textOf(reply, "domain") : "(not joined)";
}

std::string joinedSince(const json& reply) {
  // value() with a null default hands utcTime null for a missing member, which it shows as
  // "unknown".
  return isTrue(reply, "joined") ? utcTime(reply.value("joined_since", json())) : "-";
}

std::string link(const json& reply) {
  return textOf(reply, "backend_link") + " since " +
         utcTime(reply.value("backend_link_since", json()));
}

std::string identityServer(const json& reply) {
  return isTrue(reply, "identity_server_reachable") ? "reachable" : "not reachable";
}

// "0", or the count and the names listed, with how many more there are.
std::string lockOuts(const json& reply) {
  // The count and the names are separate members and are read independently; the count text is
  // shown even when no names come with it.
  std::string text = countOf(reply, "locked_out_count");
  const auto names = reply.value("locked_out_users", json::array());
  if (!names.is_array() || names.empty()) {
    return text;
  }
  std::size_t listed = 0;
  for (const auto& name : names) {
    text +=
        (listed++ == 0 ? " (" : ", ") + (name.is_string() ? name.get<std::string>() : name.dump());
  }
  const auto count = reply.value("locked_out_count", json());
  // The count may exceed the names listed: a count of 5 with names a and b gives "5 (a, b and 3
  // more)".
  if (count.is_number_unsigned() && count.get<std::size_t>() > listed) {
    text += " and " + std::to_string(count.get<std::size_t>() - listed) + " more";
  }
  return text + ")";
}

// "writable", or since when and why not.
std::string store(const json& reply) {
  const auto writable = reply.find("store_writable");
  // A missing or non-boolean store_writable shows as "unknown", not as "not writable".
  if (writable == reply.end() || !writable->is_boolean()) {
    return kUnknown;
  }
  if (*writable == true) {
    return "writable";
  }
  return "not writable since " + utcTime(reply.value("store_failure_since", json())) + ": " +
         textOf(reply, "store_failure");
}

// "nothing", or what is still to be written.
std::string pendingWrites(const json& reply) {
  const auto pending = reply.value("store_pending", json());
  if (!pending.is_array()) {
    return kUnknown;
  }
  std::string text;
  for (const auto& name : pending) {
    // Names are joined with commas. An empty array gives "nothing", while a missing or non-array
    // member gives "unknown".
    text += (text.empty() ? "" : ", ") + (name.is_string() ? name.get<std::string>() : name.dump());
  }
  return text.empty() ? "nothing" : text;
}

// A kind's name as a word: "locked_out" is "locked out".
std::string word(std::string_view name) {
  std::string text(name);
  for (auto& c : text) {
    c = c == '_' ? ' ' : c;
  }
  return text;
}

// "memory 12, backend 3, ...; last 60 s: 1, 0, ..." (the same kinds in the same order).
template <std::size_t N>
std::string countsText(const std::array<quorvex::agent::WindowCount, N>& counts,
                       const std::array<std::string_view, N>& names) {
  std::string total;
  std::string recent;
  for (std::size_t i = 0; i < N; ++i) {
    // Both lists use the same separator in the same order, so the nth recent count belongs to the
    // nth named total.
    const auto separator = i == 0 ? "" : ", ";
    total += separator + word(names[i]) + " " + std::to_string(counts[i].total);
    recent += separator + std::to_string(counts[i].last60s);
  }
  return total + "; last 60 s: " + recent;
}

std::string countText(const quorvex::agent::WindowCount& count) {
  return std::to_string(count.total) + "; last 60 s: " + std::to_string(count.last60s);
}

std::string milliseconds(double seconds) {
  char text[32];
  // Seconds become milliseconds with three decimals: 0.0125 gives "12.500 ms".
  std::snprintf(text, sizeof(text), "%.3f ms", seconds * 1000);
  return text;
}

std::string latencyText(const quorvex::agent::HealthReport::Latency& latency) {
  // With no look-up in the last 60 s, or with any of the three figures absent, no figures are
  // printed at all.
  if (latency.replies.last60s == 0 || !latency.p50 || !latency.p99 || !latency.max) {
    return "no look-up in the last 60 s";
  }
  return "p50 " + milliseconds(*latency.p50) + ", p99 " + milliseconds(*latency.p99) + ", max " +
         milliseconds(*latency.max) + " (" + std::to_string(latency.replies.last60s) +
         " look-ups in the last 60 s)";
}

// The lines of the health block, each name indented under "health".
std::vector<std::pair<std::string, std::string>> healthLines(const json& reply) {
  const auto it = reply.find("health");
  if (it == reply.end() || !it->is_object()) {
    // A missing or non-object health member gives the single line "health: unknown" instead of the
    // block.
    return {{"health", kUnknown}};
  }
  using namespace quorvex::agent;
  const auto health = HealthReport::fromJson(*it);
  // The "health" entry has an empty value, which statusText prints as a bare heading; the
  // two-space indent in the other names sets them under it.
  return {
      {"health", ""},
      {"  since", utcTime(health.since)},
      {"  look-ups", countsText(health.lookups, kLookupSourceNames)},
      {"  look-up latency", latencyText(health.lookupLatency)},
      {"  sign-ins", countsText(health.signIns, kSignInOutcomeNames)},
      {"  link drops", countText(health.linkDrops)},
      {"  link up for", health.linkUpSeconds ? ageText(*health.linkUpSeconds) : "(down)"},
      {"  pushed messages", countsText(health.pushedMessages, kPushedKindNames)},
      {"  store writes", std::to_string(health.storeWritesPending) + " pending, failed " +
                             countText(health.storeWriteFailures)},
  };
}

} // namespace

std::string statusText(const json& reply) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"domain", membership(reply)},
      {"joined since", joinedSince(reply)},
      {"backend link", link(reply)},
      {"identity server", identityServer(reply)},
      {"cached users", countOf(reply, "cached_users")},
      {"locked out offline", lockOuts(reply)},
      {"store", store(reply)},
      {"to be written", pendingWrites(reply)},
      {"version", textOf(reply, "version")},
  };
  for (auto& line : healthLines(reply)) {
    lines.push_back(std::move(line));
  }
  std::ostringstream text;
  for (const auto& [name, value] : lines) {
    // An empty value marks a heading. setw pads "name:" to kValueColumn characters, so "domain:"
    // (7 characters) gets 13 spaces before its value; a name of 20 characters or more gets no
    // padding at all.
    if (value.empty()) {
      text << name << ":\n";
    } else {
      text << std::left << std::setw(kValueColumn) << name + ":" << value << "\n";
    }
  }
  return text.str();
}

std::string statusJson(const json& reply) {
  json object = reply;
  // The erase works on a copy, so the caller's reply keeps its "status" member.
  object.erase("status");
  return object.dump();
}

} // namespace quorvex::zebctl
