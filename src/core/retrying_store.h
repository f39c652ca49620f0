// A document store that does not lose what it could not write: a change that fails (a full
// disk, a read-only file system) throws to its caller as before, is told to the store's health
// and to `failed` (which has it written again later), and is kept; it is written again, in one
// transaction with the next change, or by writeKept(), so that once the store can be written the
// documents catch up with what the daemon holds in memory, without a restart. A later change of
// the same name replaces what is kept for it (the managers always write a document whole).
#pragma once

#include "core/client_export.h"
#include "core/document_store.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {

class StoreHealth;

class ZEB_EXPORT RetryingStore : public DocumentStore {
public:
  // Both must outlive the object; now gives seconds since the epoch; failed (optional) is called
  // after each change that could not be written.
  RetryingStore(DocumentStore& backing, StoreHealth& health, std::function<std::int64_t()> now,
                std::function<void()> failed = {});

  nlohmann::json readDocument(const std::string& name) override;
  void apply(const DocumentChanges& changes) override;

  // Writes what is kept, in one transaction; true when nothing is left to write.
  bool writeKept();
  // The documents that wait to be written again, by name.
  std::vector<std::string> pending() const;

private:
  // nullopt: the document is to be removed.
  using Change = std::optional<nlohmann::json>;

  // Writes the kept changes and `changes` together; called with mutex_ held.
  void applyWithKept(const DocumentChanges& changes);

  DocumentStore& backing_;
  StoreHealth& health_;
  std::function<std::int64_t()> now_;
  std::function<void()> failed_;
  // Serialises the writes, so that the kept changes go out in order.
  mutable std::mutex mutex_;
  std::map<std::string, Change> kept_;
};

} // namespace quorvex::agent
