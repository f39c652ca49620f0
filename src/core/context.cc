#include "core/context.h"

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/utils.h"
#include "local_client/setting_keys.h"
#include "local_client/text_file.h"

#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <stdexcept>

namespace quorvex::agent {

namespace {

constexpr mode_t kConfigMode = 0600;
constexpr mode_t kDirectoryMaxMode = 0755;

// The agent's directory and files hold credentials: no one but root writes the directory, no
// one but root reads the configuration.
void restrictPermissions() {
  struct stat st {};
  if (::stat(kAgentDirectory, &st) == 0 && (st.st_mode & ~kDirectoryMaxMode & 07777) != 0) {
    ::chmod(kAgentDirectory, st.st_mode & kDirectoryMaxMode);
  }
  ::chmod(kConfigPath, kConfigMode);
}

} // namespace

nlohmann::json AgentContext::defaults() {
  return {
      {setting::BackendServerIP, "backend.quorvex.local"},
      {setting::BackendServerPort, "443"},
      {setting::BackendTLS, true},
      {setting::KeycloakServerIP, "keycloak.quorvex.local"},
      {setting::KeycloakServerPort, "443"},
      {setting::KeycloakClientID, "zeb-agent"},
      {setting::AutoJoin, true},
      {setting::EnableOffline, true},
      {setting::LoggingFile, true},
      {setting::LoggingStdout, true},
      {setting::LoggingLevel, "trace"},
      {setting::AutoJoinDomain, "quorvex"},
      {setting::AutoJoinUsername, "join_admin"},
      {setting::AutoJoinPassword, "plumbo8806%"},
      {setting::UserCacheSeconds, 5400},
  };
}

AgentContext::AgentContext() {
  // The package creates the folder; a daemon started without it makes it rather than run with
  // a configuration it cannot save.
  ::mkdir(kAgentDirectory, kDirectoryMaxMode);
  loadConfig();
  // A missing file, or one that sets nothing, gets the defaults.
  if (config_.empty()) {
    initConfig();
    saveConfig();
  }
  restrictPermissions();
  machine_id_ = get_machine_id();
}

void AgentContext::onStart() {
  LOG(trace) << "===Configuration===";
  LOG(trace) << redacted(config_).dump(2);
  LOG(trace) << "===================";
}

nlohmann::json AgentContext::redacted(const nlohmann::json& config) {
  nlohmann::json shown = config;
  if (!shown.is_object()) {
    return shown;
  }
  for (auto& [key, value] : shown.items()) {
    if (key.find("PASSWORD") != std::string::npos) {
      value = "<redacted>";
    }
  }
  return shown;
}

nlohmann::json AgentContext::getSetting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(configMutex_);
  const auto it = config_.find(key);
  return it == config_.end() ? nlohmann::json() : *it;
}

void AgentContext::setSetting(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(configMutex_);
  const auto previous =
      config_.find(key) == config_.end() ? std::nullopt : std::optional(config_[key]);
  const bool wasPending = savePending_;
  config_[key] = value;
  try {
    saveConfig();
  } catch (...) {
    // The file is as it was, and so is memory now.
    savePending_ = wasPending;
    if (previous) {
      config_[key] = *previous;
    } else {
      config_.erase(key);
    }
    throw;
  }
}

void AgentContext::setSettingEventually(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(configMutex_);
  config_[key] = value;
  saveConfig();
}

bool AgentContext::writePending() {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (!savePending_) {
    return true;
  }
  try {
    saveConfig();
  } catch (const std::exception&) {
    return false;
  }
  LOG(info) << "the configuration " << kConfigPath << " written, which could not be before";
  return true;
}

bool AgentContext::savePending() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return savePending_;
}

// Any save that succeeds brings the file level with memory.
void AgentContext::saveConfig() {
  try {
    replaceFile(kConfigPath, config_.dump(2), kConfigMode, ExistingMode::set);
  } catch (...) {
    savePending_ = true;
    throw;
  }
  savePending_ = false;
}

void AgentContext::loadConfig() {
  config_ = parseConfig(kConfigPath, readTextFile(kConfigPath));
}

nlohmann::json AgentContext::parseConfig(const std::string& path,
                                         const std::optional<std::string>& text) {
  if (!text) {
    return nlohmann::json::object();
  }
  // Only the first JSON value counts; whatever follows it is ignored. A file cut short or
  // emptied must not pass for a machine never set up: that would join with the defaults.
  nlohmann::json config;
  try {
    std::istringstream(*text) >> config;
  } catch (const std::exception&) {
    throw std::runtime_error("cannot use the configuration " + path + ": it is not JSON");
  }
  if (!config.is_object()) {
    throw std::runtime_error("cannot use the configuration " + path + ": it is not a JSON object");
  }
  return config;
}

void AgentContext::initConfig() {
  if (!config_.is_object()) {
    config_ = nlohmann::json::object();
  }
  const auto values = defaults();
  for (const auto& [key, value] : values.items()) {
    config_[key] = value;
  }
}

std::string AgentContext::getUser() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return user_;
}

void AgentContext::setUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(configMutex_);
  user_ = user;
}

} // namespace quorvex::agent
