#include "core/logging_setup.h"

#include "core/context.h"
#include "core/log.h"
#include "local_client/setting_keys.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorvex::agent {

namespace {

// The value of a logging key, or its default when the key is missing or of another type; the
// reason is remembered so that it can be logged once logging is up.
template <typename T>
T loggingSetting(const nlohmann::json& config, const char* key, nlohmann::json::value_t type,
                 std::vector<std::string>& warnings) {
  const auto fallback = AgentContext::defaults()[key].get<T>();
  if (!config.is_object() || !config.contains(key)) {
    warnings.push_back(std::string("configuration key ") + key + " is missing, using the default");
    return fallback;
  }
  if (config[key].type() != type) {
    warnings.push_back(std::string("configuration key ") + key +
                       " has the wrong type, using the default");
    return fallback;
  }
  return config[key].get<T>();
}

} // namespace

void setUpLogging(const nlohmann::json& config, std::string_view firstLine) {
  std::vector<std::string> warnings;
  using type = nlohmann::json::value_t;
  const bool file = loggingSetting<bool>(config, setting::LoggingFile, type::boolean, warnings);
  const bool console =
      loggingSetting<bool>(config, setting::LoggingStdout, type::boolean, warnings);
  const auto level =
      loggingSetting<std::string>(config, setting::LoggingLevel, type::string, warnings);
  setLogging(file, console, level);
  if (!firstLine.empty()) {
    LOG(info) << firstLine;
  }
  for (const auto& warning : warnings) {
    LOG(warning) << warning;
  }
}

} // namespace quorvex::agent
