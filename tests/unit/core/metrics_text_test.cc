// The metrics file's text for a table of agents' states: a parser of Prometheus's text format
// (version 0.0.4) checks every line, the families' HELP and TYPE lines and their samples, and the
// samples are read back against the report they were written from.
#include "core/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace quorvex::agent {
namespace {

// One sample line: its name, its labels with values unescaped, and its value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};

// A family's type and help come from its TYPE and HELP lines, and its samples are kept in text
// order.
struct Family {
  std::string type;
  std::string help;
  std::vector<Sample> samples;
};

std::string unescaped(const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      text += value[i] == 'n' ? '\n' : value[i];
    } else {
      text += value[i];
    }
  }
  return text;
}

double valueOf(const std::string& text) {
  if (text == "NaN") {
    return std::nan("");
  }
  if (text == "+Inf" || text == "-Inf") {
    return text[0] == '+' ? INFINITY : -INFINITY;
  }
  return std::stod(text);
}

// The family a sample's name belongs to: a summary's _sum and _count are its own.
std::string familyOf(const std::string& name, const std::map<std::string, Family>& families) {
  for (const char* suffix : {"_sum", "_count"}) {
    const std::string end(suffix);
    if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) {
      const auto base = name.substr(0, name.size() - end.size());
      const auto it = families.find(base);
      if (it != families.end() && it->second.type == "summary") {
        return base;
      }
    }
  }
  return name;
}

// Reads the text as the node exporter's parser would, failing the test at the first line that is
// not in the format or breaks its rules: HELP and TYPE once per family and before its samples,
// a family's samples together, no sample twice.
std::map<std::string, Family> parse(const std::string& text) {
  // Capture groups: 1 is the family name, then the help text. In the sample regex, 1 is the name,
  // 2 the whole braces, 3 the label list inside them and 4 the value. Label values may escape only
  // \\, \" and \n.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex type(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|summary|histogram|untyped))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? ([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|NaN|[+-]Inf))");
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\")");
  std::map<std::string, Family> families;
  std::set<std::string> seen;
  // This is the family named by the latest HELP or TYPE line. A sample of any other family fails,
  // which keeps each family's samples directly under its own header.
  std::string current;
  EXPECT_FALSE(text.empty());
  // The text must end in a newline, so its last line is complete.
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      // Indexing creates the family on its first HELP or TYPE, so an empty help or type means none
      // has come yet.
      EXPECT_TRUE(families[match[1]].help.empty()) << "second HELP: " << line;
      EXPECT_TRUE(families[match[1]].samples.empty()) << "HELP after samples: " << line;
      families[match[1]].help = match[2];
      current = match[1];
    } else if (std::regex_match(line, match, type)) {
      EXPECT_TRUE(families[match[1]].type.empty()) << "second TYPE: " << line;
      EXPECT_TRUE(families[match[1]].samples.empty()) << "TYPE after samples: " << line;
      families[match[1]].type = match[2];
      current = match[1];
    } else if (std::regex_match(line, match, sample)) {
      const auto family = familyOf(match[1], families);
      EXPECT_EQ(family, current) << "a sample away from its family: " << line;
      EXPECT_FALSE(families[family].type.empty()) << "no TYPE before: " << line;
      Sample parsed{match[1], {}, valueOf(match[4])};
      const std::string labels = match[3];
      for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it) {
        // A label name repeated within one sample fails.
        EXPECT_TRUE(parsed.labels.emplace((*it)[1], unescaped((*it)[2])).second) << line;
      }
      // The key is the name plus the raw brace text, so the same sample written twice fails.
      EXPECT_TRUE(seen.insert(match[1].str() + match[2].str()).second) << "twice: " << line;
      families[family].samples.push_back(std::move(parsed));
    } else {
      // Blank lines and comments other than HELP and TYPE fail too.
      ADD_FAILURE() << "not a line of the text format: " << line;
    }
  }
  return families;
}

// The value of the family's sample with the label (none: the sample without labels).
std::optional<double> valueIn(const std::map<std::string, Family>& families,
                              const std::string& name, const std::string& label = "",
                              const std::string& value = "") {
  // With no label given, only a sample without labels matches. The result is empty when neither
  // the family nor such a sample is found.
  const auto family = families.find(familyOf(name, families));
  if (family == families.end()) {
    return std::nullopt;
  }
  for (const auto& sample : family->second.samples) {
    if (sample.name == name &&
        (label.empty() ? sample.labels.empty()
                       : sample.labels.count(label) != 0 && sample.labels.at(label) == value)) {
      return sample.value;
    }
  }
  return std::nullopt;
}

// Each kind's total is its labelled sample.
template <std::size_t N>
void expectByKind(const std::map<std::string, Family>& families, const std::string& name,
                  const std::string& label, const std::array<WindowCount, N>& counts,
                  const std::array<std::string_view, N>& names) {
  // The family must have exactly N samples, one per kind. Each is compared with the kind's total
  // count only, not its last-minute count.
  EXPECT_EQ(families.at(name).samples.size(), N) << name;
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_EQ(valueIn(families, name, label, std::string(names[i])),
              static_cast<double>(counts[i].total))
        << name << " " << names[i];
  }
}

// An empty expected value stands for a quantile with no data, which must be written as NaN.
// Otherwise the tolerance is relative, but never below 1e-9: for an expected 0.0042 the difference
// may be at most 1e-9.
bool same(std::optional<double> found, std::optional<double> expected) {
  if (!found) {
    return false;
  }
  if (!expected) {
    return std::isnan(*found);
  }
  return std::abs(*found - *expected) <= 1e-9 * std::max(1.0, std::abs(*expected));
}

HealthReport busy() {
  HealthReport report;
  report.since = 1'765'619'400;
  report.lookups = {{{120'000, 600}, {1500, 3}, {7, 0}, {12, 1}}};
  report.lookupLatency = {{121'519, 604}, 2.75, 0.000016384, 0.00131072, 0.0042};
  report.signIns = {{{40, 1}, {3, 0}, {5, 0}, {1, 0}}};
  report.linkDrops = {2, 0};
  report.linkUpSeconds = 3600;
  report.pushedMessages = {{{0, 0}, {1, 0}, {2, 0}, {1, 0}, {9, 1}}};
  report.storeWritesPending = 2;
  report.storeWriteFailures = {4, 1};
  return report;
}

TEST(MetricsText, EveryLineIsInTheTextFormatAndCarriesTheReport) {
  struct Case {
    const char* name;
    HealthReport report;
    bool joined;
    std::string version;
  };
  // The empty report has the link never up and no latency values. The last version holds a quote,
  // a backslash and a newline, which must survive escaping in the label.
  const Case cases[] = {
      {"just started, not joined", HealthReport{}, false, "0.1.0"},
      {"busy, joined, link up", busy(), true, "0.1.0"},
      {"a version that needs escaping", busy(), true, "1.2.3~\"rc\"\\1\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto families = parse(metricsText(c.report, c.joined, c.version));
    for (const auto& [name, family] : families) {
      // rfind at position 0 tests that the name starts with zeb_agent_.
      EXPECT_EQ(name.rfind("zeb_agent_", 0), 0u) << name;
      EXPECT_FALSE(family.help.empty()) << name;
      EXPECT_FALSE(family.samples.empty()) << name;
      const bool counter = family.type == "counter";
      // The type is counter exactly when the name ends in _total.
      const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
      EXPECT_EQ(counter, total) << name;
    }
    EXPECT_EQ(valueIn(families, "zeb_agent_info", "version", c.version), 1.0);
    EXPECT_EQ(valueIn(families, "zeb_agent_joined"), c.joined ? 1.0 : 0.0);
    // link_up is 1 only when linkUpSeconds holds a value; link_up_seconds is then that value, and
    // 0 otherwise.
    EXPECT_EQ(valueIn(families, "zeb_agent_link_up"), c.report.linkUpSeconds ? 1.0 : 0.0);
    EXPECT_EQ(valueIn(families, "zeb_agent_link_up_seconds"),
              static_cast<double>(c.report.linkUpSeconds.value_or(0)));
    EXPECT_EQ(valueIn(families, "zeb_agent_start_time_seconds"),
              static_cast<double>(c.report.since));
    expectByKind(families, "zeb_agent_lookups_total", "source", c.report.lookups,
                 kLookupSourceNames);
    expectByKind(families, "zeb_agent_sign_ins_total", "outcome", c.report.signIns,
                 kSignInOutcomeNames);
    expectByKind(families, "zeb_agent_pushed_messages_total", "kind", c.report.pushedMessages,
                 kPushedKindNames);
    const auto& latency = c.report.lookupLatency;
    const auto summary = "zeb_agent_lookup_latency_seconds";
    EXPECT_EQ(families.at(summary).type, "summary");
    // The quantile labels are "0.5" and "0.99". For the empty report both must be NaN.
    EXPECT_TRUE(same(valueIn(families, summary, "quantile", "0.5"), latency.p50));
    EXPECT_TRUE(same(valueIn(families, summary, "quantile", "0.99"), latency.p99));
    EXPECT_TRUE(same(valueIn(families, "zeb_agent_lookup_latency_max_seconds"), latency.max));
    EXPECT_TRUE(same(valueIn(families, std::string(summary) + "_sum"), latency.sum));
    EXPECT_EQ(valueIn(families, std::string(summary) + "_count"),
              static_cast<double>(latency.replies.total));
    EXPECT_EQ(valueIn(families, "zeb_agent_link_drops_total"),
              static_cast<double>(c.report.linkDrops.total));
    EXPECT_EQ(valueIn(families, "zeb_agent_store_writes_pending"),
              static_cast<double>(c.report.storeWritesPending));
    EXPECT_EQ(valueIn(families, "zeb_agent_store_write_failures_total"),
              static_cast<double>(c.report.storeWriteFailures.total));
  }
}

} // namespace
} // namespace quorvex::agent
