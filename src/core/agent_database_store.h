// The daemon's documents in its SQLite store at kDatabasePath, through the one connection that
// openAgentDatabase() keeps; the changes of one apply() are one transaction. Any thread.
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"

namespace quorvex::agent {

class ZEB_EXPORT AgentDatabaseStore : public DocumentStore {
public:
  nlohmann::json readDocument(const std::string& name) override;
  void apply(const DocumentChanges& changes) override;
};

} // namespace quorvex::agent
