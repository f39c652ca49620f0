// The named JSON documents the managers keep ("CACHE", "JOIN_TOKENS", "OFFLINE_SIGN_IN"...), as
// the managers see them: read, written whole, removed. Several changes made together are one
// transaction: a reader of the store sees all of them or none, and a change that fails leaves
// every document as it was. The daemon's are in its SQLite store (AgentDatabaseStore, behind a
// RetryingStore); a test hands a manager a store of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {

// One document's new content; nullopt removes the document (a missing one is no error).
struct DocumentChange {
  std::string name;
  std::optional<nlohmann::json> document;
};
using DocumentChanges = std::vector<DocumentChange>;

class DocumentStore {
public:
  virtual ~DocumentStore() = default;
  // Null when no such document is stored. Throws when the store cannot be read.
  virtual nlohmann::json readDocument(const std::string& name) = 0;
  // Makes every change or none (one transaction); throws, with nothing changed, when the store
  // cannot be written. A name changed twice in `changes` ends as its last change says.
  virtual void apply(const DocumentChanges& changes) = 0;

  void writeDocument(const std::string& name, const nlohmann::json& document) {
    apply({{name, document}});
  }
  void removeDocument(const std::string& name) { apply({{name, std::nullopt}}); }
};

} // namespace quorvex::agent
