// The daemon's documents in its SQLite store at kDatabasePath, through the one connection that
// openAgentDatabase() keeps. Any thread.
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"

namespace quorvex::agent {

class ZEB_EXPORT AgentDatabaseStore : public DocumentStore {
public:
  nlohmann::json readDocument(const std::string& name) override;
  void writeDocument(const std::string& name, const nlohmann::json& document) override;
  void removeDocument(const std::string& name) override;
};

} // namespace quorvex::agent
