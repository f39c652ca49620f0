// The named JSON documents the managers keep ("CACHE", "LOGIN_TOKENS", "OFFLINE_SIGN_IN"...), as
// the managers see them: read, written whole, removed. The daemon's are in its SQLite store
// (AgentDatabaseStore, behind a RetryingStore); a test hands a manager a store of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvex::agent {

class DocumentStore {
public:
  virtual ~DocumentStore() = default;
  // Null when no such document is stored. Throws when the store cannot be read.
  virtual nlohmann::json readDocument(const std::string& name) = 0;
  virtual void writeDocument(const std::string& name, const nlohmann::json& document) = 0;
  virtual void removeDocument(const std::string& name) = 0;
};

} // namespace quorvex::agent
