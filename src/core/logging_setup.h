// Sets up the daemon's logging from the logging keys of its configuration ("LOGGING_FILE",
// "LOGGING_STDOUT", "LOGGING_LEVEL"). A key that is missing or of another type gets its default,
// and a warning saying so is logged once logging is up.
#pragma once

#include "core/client_export.h"

#include <nlohmann/json_fwd.hpp>

namespace quorvex::agent {

ZEB_EXPORT void setUpLogging(const nlohmann::json& config);

} // namespace quorvex::agent
