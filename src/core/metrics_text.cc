/*
 * Builds the Prometheus text exposition from a health report. Exposition collects the lines:
 * family() writes the HELP and TYPE lines and remembers the family's name, and each sample() after
 * it writes that name, an optional suffix and label, and the value. metricsText calls family() and
 * then its samples in a fixed order, so each sample line follows its own family's header.
 */
#include "core/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace quorvex::agent {

namespace {

// A label value with the backslash, the double quote and the line feed escaped.
std::string labelValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    // Example: the value a"b becomes a\"b, and a line feed becomes the two characters \n.
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A sample value as Go's ParseFloat reads it; NaN for none.
std::string decimal(std::optional<double> value) {
  // A missing value and NaN both print as NaN, which the format accepts as a sample value.
  if (!value || std::isnan(*value)) {
    return "NaN";
  }
  char text[32];
  // %.9g keeps up to nine significant digits and uses exponent form for small or large values:
  // 0.25 prints as 0.25, and 0.00001 prints as 1e-05.
  std::snprintf(text, sizeof(text), "%.9g", *value);
  return text;
}

std::string whole(std::uint64_t value) {
  return std::to_string(value);
}

class Exposition {
public:
  // Starts a family: its HELP and TYPE lines.
  Exposition& family(const char* name, const char* type, const char* help) {
    // Only the pointer is kept. Every caller here passes a string literal, which lives as long as
    // the program.
    name_ = name;
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
    return *this;
  }
  // A sample of the family, with one label or none, and a suffix of its name ("_sum").
  Exposition& sample(const std::string& value, std::string_view label = {},
                     std::string_view labelText = {}, std::string_view suffix = {}) {
    text_ += name_;
    text_ += suffix;
    // The label's name is written as given; only its value is escaped.
    if (!label.empty()) {
      text_ += "{" + std::string(label) + "=\"" + labelValue(labelText) + "\"}";
    }
    text_ += " " + value + "\n";
    return *this;
  }
  // One sample per kind, the kind's name as the label's value.
  template <std::size_t N>
  Exposition& byKind(const std::array<WindowCount, N>& counts,
                     const std::array<std::string_view, N>& names, std::string_view label) {
    for (std::size_t i = 0; i < N; ++i) {
      // Only the totals are exported; the last-60-seconds part of each count is not.
      sample(whole(counts[i].total), label, names[i]);
    }
    return *this;
  }
  const std::string& text() const { return text_; }

private:
  const char* name_ = "";
  std::string text_;
};

} // namespace

std::string metricsText(const HealthReport& health, bool joined, std::string_view version) {
  Exposition out;
  // The value is always 1; the information is carried in the version label.
  out.family("zeb_agent_info", "gauge", "The agent's version, in the label.")
      .sample("1", "version", version);
  out.family("zeb_agent_start_time_seconds", "gauge",
             "When the daemon started, in seconds since the epoch.")
      .sample(std::to_string(health.since));
  out.family("zeb_agent_joined", "gauge", "1 while the machine is joined to a domain.")
      .sample(joined ? "1" : "0");
  // "Up" is derived from linkUpSeconds holding a value, so this gauge and the next one agree.
  out.family("zeb_agent_link_up", "gauge", "1 while the websocket link to the backend is up.")
      .sample(health.linkUpSeconds ? "1" : "0");
  out.family("zeb_agent_link_up_seconds", "gauge",
             "Seconds since the link to the backend came up; 0 while it is down.")
      .sample(std::to_string(health.linkUpSeconds.value_or(0)));
  out.family("zeb_agent_link_drops_total", "counter", "Links to the backend lost.")
      .sample(whole(health.linkDrops.total));
  out.family("zeb_agent_lookups_total", "counter",
             "Look-ups answered, by where the answer came from (failed: a failure reply).")
      .byKind(health.lookups, kLookupSourceNames, "source");
  const auto& latency = health.lookupLatency;
  // The suffixes append to the family name, as in zeb_agent_lookup_latency_seconds_count. The sum
  // and count samples carry no label.
  out.family("zeb_agent_lookup_latency_seconds", "summary",
             "Look-up latency from the request's arrival to its reply written; quantiles over the "
             "last 60 s.")
      .sample(decimal(latency.p50), "quantile", "0.5")
      .sample(decimal(latency.p99), "quantile", "0.99")
      .sample(decimal(latency.sum), {}, {}, "_sum")
      .sample(whole(latency.replies.total), {}, {}, "_count");
  // A summary has no maximum sample, so the longest latency gets a gauge family of its own.
  out.family("zeb_agent_lookup_latency_max_seconds", "gauge",
             "The longest look-up latency over the last 60 s.")
      .sample(decimal(latency.max));
  out.family("zeb_agent_sign_ins_total", "counter", "Sign-ins, by outcome.")
      .byKind(health.signIns, kSignInOutcomeNames, "outcome");
  out.family("zeb_agent_pushed_messages_total", "counter",
             "Messages the backend pushed, by the command they stand for.")
      .byKind(health.pushedMessages, kPushedKindNames, "kind");
  out.family("zeb_agent_store_writes_pending", "gauge",
             "Documents of the store (and the configuration) still to be written.")
      .sample(whole(health.storeWritesPending));
  out.family("zeb_agent_store_write_failures_total", "counter",
             "Writes of the store or the configuration that failed.")
      .sample(whole(health.storeWriteFailures.total));
  return out.text();
}

} // namespace quorvex::agent
