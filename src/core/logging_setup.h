// Sets up the daemon's logging from the logging keys of its configuration ("LOGGING_FILE",
// "LOGGING_STDOUT", "LOGGING_LEVEL"). A key that is missing or of another type gets its default,
// and a warning saying so is logged once logging is up, after `firstLine` (at info) when there is
// one.
#pragma once

#include "core/client_export.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quorvex::agent {

ZEB_EXPORT void setUpLogging(const nlohmann::json& config, std::string_view firstLine = {});

} // namespace quorvex::agent
