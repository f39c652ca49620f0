/*
 * Builds the daemon's process-wide document store: an adapter onto agentDatabase(), wrapped in a
 * RetryingStore that reports to the shared StoreHealth and reads the time from secondsSinceEpoch.
 */
#include "core/document_store.h"

#include "core/context.h"
#include "core/retrying_store.h"
#include "core/store_health.h"
#include "core/wall_clock.h"
#include "core/zeb_storage.h"

namespace quorvex::agent {

namespace {

// The SQLite store, opened for each use as agentDatabase() does.
class AgentDatabaseStore : public DocumentStore {
public:
  nlohmann::json readDocument(const std::string& name) override {
    return agentDatabase().readDocument(name);
  }
  void writeDocument(const std::string& name, const nlohmann::json& document) override {
    agentDatabase().writeDocument(name, document);
  }
  void removeDocument(const std::string& name) override { agentDatabase().removeDocument(name); }
};

} // namespace

StoreHealth& agentStoreHealth() {
  // Created with new and never deleted, so the object stays usable by code that runs during static
  // destruction. The first call creates it, and the language makes initialising a local static
  // thread-safe.
  static auto* health = new StoreHealth();
  return *health;
}

DocumentStore& agentStore() {
  static auto* database = new AgentDatabaseStore();
  static auto* store = new RetryingStore(*database, agentStoreHealth(), &secondsSinceEpoch);
  return *store;
}

} // namespace quorvex::agent
