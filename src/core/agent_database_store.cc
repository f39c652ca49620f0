/*
 * Every call uses the one connection that openAgentDatabase keeps and wraps it in a fresh SQLite
 * back end inside a ReadWriter. A read runs inside database.run, and all changes of one apply run
 * inside a single database.transaction call.
 */
#include "core/agent_database_store.h"

#include "core/agent_database.h"
#include "core/database.h"
#include "core/zeb_storage_sqlite.h"

namespace quorvex::agent {

nlohmann::json AgentDatabaseStore::readDocument(const std::string& name) {
  auto& database = openAgentDatabase();
  nlohmann::json document;
  database.run(
      [&] { document = quorvex::ReadWriter(new quorvex::SQLite(database)).readDocument(name); });
  return document;
}

void AgentDatabaseStore::apply(const DocumentChanges& changes) {
  auto& database = openAgentDatabase();
  database.transaction([&] {
    quorvex::ReadWriter documents(new quorvex::SQLite(database));
    for (const auto& change : changes) {
      // A change that carries a document writes it under its name; one without a document removes
      // that name.
      if (change.document) {
        documents.writeDocument(change.name, *change.document);
      } else {
        documents.removeDocument(change.name);
      }
    }
  });
}

} // namespace quorvex::agent
