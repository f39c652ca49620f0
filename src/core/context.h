// The daemon's configuration, machine id and signed-in user. Logging is set up from the
// configuration by its owner (setUpLogging, logging_setup.h).
#pragma once

#include "core/client_export.h"
#include "core/settings.h"
#include "local_client/paths.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace quorvex::agent {

class ZEB_EXPORT AgentContext : public Settings {
public:
  // Loads the configuration file (writing the defaults when it is missing or sets nothing) and
  // reads the machine id; throws naming the file when it holds no JSON object. One per process.
  ZEB_EXPORT AgentContext();
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  // Writes the configuration to the log at trace, secrets masked.
  ZEB_EXPORT void onStart();

  // The whole configuration, for start-up; afterwards use getSetting/setSetting, which may be
  // called from any thread.
  nlohmann::json& getConfig() { return config_; }
  // A copy of one key's value; null when the key is absent.
  nlohmann::json getSetting(const std::string& key) const override;
  // Sets one key and saves the configuration, whole or not at all: when the file cannot be
  // written, the key keeps its old value and the failure is thrown.
  void setSetting(const std::string& key, const nlohmann::json& value);
  // Sets one key at once and saves the configuration; when the file cannot be written, the key
  // keeps its new value, the failure is thrown, and the file is written by writePending() (or
  // the next save that succeeds).
  void setSettingEventually(const std::string& key, const nlohmann::json& value);
  // Writes the configuration if a save failed since the last one that succeeded; true when the
  // file holds what is in memory.
  bool writePending();
  // Whether the file is behind what is in memory.
  bool savePending() const;
  // Replaces the file whole; throws naming it when it cannot be written.
  void saveConfig();
  // Throws naming the file when it exists but holds no JSON object.
  void loadConfig();
  void initConfig();

  std::string getUser() const;
  void setUser(const std::string& user);
  const std::string& getMachineId() const { return machine_id_; }

  // The configuration as logged: every key whose name contains "PASSWORD" masked.
  static nlohmann::json redacted(const nlohmann::json& config);
  // The default configuration.
  static nlohmann::json defaults();
  // The configuration in a file's text (nullopt: no file, an empty configuration); throws naming
  // path when the text is not a JSON object.
  static nlohmann::json parseConfig(const std::string& path,
                                    const std::optional<std::string>& text);

private:
  nlohmann::json config_;
  std::string machine_id_;
  std::string user_;
  bool savePending_ = false;
  // Guards config_, user_ and savePending_ after start-up.
  mutable std::mutex configMutex_;
};

} // namespace quorvex::agent
