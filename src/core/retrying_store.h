// A document store that does not lose what it could not write: a write or a removal that fails
// (a full disk, a read-only file system) throws to its caller as before, is told to the store's
// health, and is kept; before each later write, what is kept is written again (in name order),
// so that once the store can be written the documents catch up with what the daemon holds in
// memory, without a restart. A later write or removal of the same name replaces what is kept
// for it (the managers always write a document whole).
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvex::agent {

class StoreHealth;

class ZEB_EXPORT RetryingStore : public DocumentStore {
public:
  // Both must outlive the object; now gives seconds since the epoch.
  RetryingStore(DocumentStore& backing, StoreHealth& health, std::function<std::int64_t()> now);

  nlohmann::json readDocument(const std::string& name) override;
  void writeDocument(const std::string& name, const nlohmann::json& document) override;
  void removeDocument(const std::string& name) override;

  // How many documents wait to be written again.
  std::size_t pending() const;

private:
  // nullopt: the document is to be removed.
  using Change = std::optional<nlohmann::json>;

  void apply(const std::string& name, const Change& change);
  // Writes the change after the kept ones; called with mutex_ held.
  void change(const std::string& name, Change change);

  DocumentStore& backing_;
  StoreHealth& health_;
  std::function<std::int64_t()> now_;
  // Serialises the writes, so that the kept changes go out in order.
  mutable std::mutex mutex_;
  std::map<std::string, Change> kept_;
};

} // namespace quorvex::agent
