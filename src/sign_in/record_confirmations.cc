/*
 * Keeps the time each user id was last confirmed, in memory behind one mutex and mirrored as a
 * JSON object of id to seconds in the store's document. load() drops unreadable entries, which
 * leaves those ids with no confirmation. confirm and forget change the map and rewrite the whole
 * document under the lock. clear removes the document.
 */
#include "sign_in/record_confirmations.h"

#include "core/document_store.h"
#include "core/log.h"

#include <nlohmann/json.hpp>

namespace quorvex::agent {

namespace {

constexpr const char* kDocument = "RECORD_CONFIRMATIONS";

} // namespace

RecordConfirmations::RecordConfirmations(DocumentStore& store) : store_(store) {
  // A document that cannot be read only makes every record due for a refresh.
  try {
    load();
  } catch (const std::exception& e) {
    LOG(error) << "the record confirmations could not be read, starting without them: " << e.what();
  }
}

void RecordConfirmations::load() {
  const auto document = store_.readDocument(kDocument);
  std::unordered_map<std::string, std::int64_t> confirmed;
  std::size_t unusable = 0;
  if (document.is_object()) {
    for (const auto& [userId, seconds] : document.items()) {
      // Only non-negative integers are kept. Other entries are skipped and not rewritten here; the
      // next save leaves them out.
      if (seconds.is_number_integer() && seconds.get<std::int64_t>() >= 0) {
        confirmed.emplace(userId, seconds.get<std::int64_t>());
      } else {
        ++unusable;
      }
    }
  } else if (!document.is_null()) {
    // A whole document of the wrong kind counts as one unusable entry.
    unusable = 1;
  }
  if (unusable != 0) {
    LOG(error) << "the record confirmations held " << unusable
               << " unreadable entries; those records are refreshed";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  confirmed_ = std::move(confirmed);
}

void RecordConfirmations::save() const {
  auto document = nlohmann::json::object();
  for (const auto& [userId, seconds] : confirmed_) {
    document[userId] = seconds;
  }
  store_.writeDocument(kDocument, document);
}

std::optional<std::int64_t> RecordConfirmations::confirmedAt(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = confirmed_.find(userId);
  // nullopt when the id was never confirmed or its entry was unreadable.
  return it == confirmed_.end() ? std::nullopt : std::optional(it->second);
}

void RecordConfirmations::confirm(const std::string& userId, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwrites any earlier time.
  confirmed_[userId] = now;
  save();
}

bool RecordConfirmations::forget(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (confirmed_.erase(userId) == 0) {
    return false;
  }
  save();
  return true;
}

void RecordConfirmations::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  confirmed_.clear();
  // The document is removed rather than written empty.
  store_.removeDocument(kDocument);
}

} // namespace quorvex::agent
