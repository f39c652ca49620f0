// The agent's metrics in Prometheus's text exposition format (version 0.0.4), as the node
// exporter's textfile collector reads them: every family with its HELP and TYPE lines, names
// "zeb_agent_...", counters ending in "_total", the look-up latency as a summary with quantile
// labels. What each figure means is in zeb-agent(8).
#pragma once

#include "core/client_export.h"
#include "local_client/health_report.h"

#include <string>
#include <string_view>

namespace quorvex::agent {

// The text of the health report, with the agent's version and whether the machine is joined.
ZEB_EXPORT std::string metricsText(const HealthReport& health, bool joined,
                                   std::string_view version);

} // namespace quorvex::agent
