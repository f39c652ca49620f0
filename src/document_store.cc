/*
 * Gives the agent one shared DocumentStore whose reads, writes and removals each call
 * agentDatabase() anew, keeping no database handle between calls.
 */
#include "document_store.h"

#include "common/zeb_storage.h"
#include "context.h"

namespace quorvex::agent {

namespace {

// Opens the store for each use, as agentDatabase() does.
class AgentStore : public DocumentStore {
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

DocumentStore& agentStore() {
  // Made on first use and never deleted, so the reference stays valid until exit.
  static AgentStore* store = new AgentStore();
  return *store;
}

} // namespace quorvex::agent
