#include "core/agent_database_store.h"

#include "core/agent_database.h"
#include "core/zeb_storage_sqlite.h"

namespace quorvex::agent {

namespace {

// A storage facade over the shared connection, made for one use.
quorvex::ReadWriter agentDatabase() {
  return quorvex::ReadWriter(new quorvex::SQLite(openAgentDatabase()));
}

} // namespace

nlohmann::json AgentDatabaseStore::readDocument(const std::string& name) {
  return agentDatabase().readDocument(name);
}

void AgentDatabaseStore::writeDocument(const std::string& name, const nlohmann::json& document) {
  agentDatabase().writeDocument(name, document);
}

void AgentDatabaseStore::removeDocument(const std::string& name) {
  agentDatabase().removeDocument(name);
}

} // namespace quorvex::agent
