// When the backend last confirmed each cached user record (a look-up answered with the record,
// or a refresh that found it unchanged), in seconds since the epoch, kept in the document
// "RECORD_CONFIRMATIONS" so that a restart does not make every record look new or old. Held in
// memory and written back at every change. A record learned before confirmations were kept has
// none, and counts as due for a refresh.
#pragma once

#include "core/client_export.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvex::agent {

class DocumentStore;

class ZEB_EXPORT RecordConfirmations {
public:
  // Loaded from `store`, which must outlive the object.
  explicit RecordConfirmations(DocumentStore& store);
  RecordConfirmations(const RecordConfirmations&) = delete;
  RecordConfirmations& operator=(const RecordConfirmations&) = delete;

  std::optional<std::int64_t> confirmedAt(const std::string& userId) const;
  void confirm(const std::string& userId, std::int64_t now);
  // true when the user had a confirmation.
  bool forget(const std::string& userId);
  // Forgets every confirmation, in memory and in the store.
  void clear();

private:
  void load();
  // Writes the confirmations as they are; called with mutex_ held.
  void save() const;

  DocumentStore& store_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> confirmed_;
};

} // namespace quorvex::agent
