// Where the managers read the configuration from. The daemon's is its configuration file
// (AgentContext); a snapshot holds fixed values, so that a manager can be built without the
// file, for a test or a tool.
#pragma once

#include "local_client/setting_keys.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>

namespace quorvex::agent {

class Settings {
public:
  virtual ~Settings() = default;
  // A copy of one key's value; null when the key is absent. Any thread.
  virtual nlohmann::json getSetting(const std::string& key) const = 0;

  // The key's text; `fallback` when it is absent or not a string.
  std::string text(const char* key, const std::string& fallback = "") const {
    const auto value = getSetting(key);
    return value.is_string() ? value.get<std::string>() : fallback;
  }
  // The key's text; throws the JSON library's type error when it is absent or not a string.
  std::string requiredText(const char* key) const { return getSetting(key).get<std::string>(); }
  // The joined domain ("DOMAIN"); empty when the machine is not joined.
  std::string domain() const { return text(setting::Domain); }
};

// Settings held in memory. A key may still be set afterwards, as a join sets "DOMAIN".
class SettingsSnapshot : public Settings {
public:
  explicit SettingsSnapshot(nlohmann::json values = nlohmann::json::object())
      : values_(std::move(values)) {}

  nlohmann::json getSetting(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? nlohmann::json() : *it;
  }
  void setSetting(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }

private:
  mutable std::mutex mutex_;
  nlohmann::json values_;
};

} // namespace quorvex::agent
