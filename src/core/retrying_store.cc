#include "core/retrying_store.h"

#include "core/log.h"
#include "core/store_health.h"

#include <exception>

namespace quorvex::agent {

RetryingStore::RetryingStore(DocumentStore& backing, StoreHealth& health,
                             std::function<std::int64_t()> now)
    : backing_(backing), health_(health), now_(std::move(now)) {}

nlohmann::json RetryingStore::readDocument(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = kept_.find(name);
    // What the daemon last meant the document to be, not what the store still holds.
    if (kept != kept_.end()) {
      return kept->second.value_or(nlohmann::json());
    }
  }
  return backing_.readDocument(name);
}

void RetryingStore::writeDocument(const std::string& name, const nlohmann::json& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(name, document);
}

void RetryingStore::removeDocument(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(name, std::nullopt);
}

std::size_t RetryingStore::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

void RetryingStore::apply(const std::string& name, const Change& change) {
  if (change) {
    backing_.writeDocument(name, *change);
  } else {
    backing_.removeDocument(name);
  }
}

void RetryingStore::change(const std::string& name, Change change) {
  kept_.erase(name);
  try {
    while (!kept_.empty()) {
      const auto oldest = kept_.begin();
      apply(oldest->first, oldest->second);
      LOG(info) << "document " << oldest->first << " written, which could not be before";
      kept_.erase(oldest);
    }
    apply(name, change);
  } catch (const std::exception& e) {
    kept_.insert_or_assign(name, std::move(change));
    health_.writeFailed(e.what(), now_());
    throw;
  }
  health_.writeSucceeded();
}

} // namespace quorvex::agent
