#include "core/retrying_store.h"

#include "core/log.h"
#include "core/store_health.h"

#include <exception>

namespace quorvex::agent {

RetryingStore::RetryingStore(DocumentStore& backing, StoreHealth& health,
                             std::function<std::int64_t()> now, std::function<void()> failed)
    : backing_(backing), health_(health), now_(std::move(now)), failed_(std::move(failed)) {}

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

void RetryingStore::apply(const DocumentChanges& changes) {
  std::lock_guard<std::mutex> lock(mutex_);
  applyWithKept(changes);
}

bool RetryingStore::writeKept() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.empty()) {
    return true;
  }
  try {
    applyWithKept({});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<std::string> RetryingStore::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(kept_.size());
  for (const auto& kept : kept_) {
    names.push_back(kept.first);
  }
  return names;
}

// What was kept goes out in the same transaction as the new change: the store never holds the
// new change beside an older state of a document that failed before it.
void RetryingStore::applyWithKept(const DocumentChanges& changes) {
  auto merged = kept_;
  for (const auto& change : changes) {
    merged.insert_or_assign(change.name, change.document);
  }
  DocumentChanges all;
  all.reserve(merged.size());
  for (const auto& [name, change] : merged) {
    all.push_back({name, change});
  }
  try {
    backing_.apply(all);
  } catch (const std::exception& e) {
    kept_ = std::move(merged);
    health_.writeFailed(e.what(), now_());
    if (failed_) {
      failed_();
    }
    throw;
  }
  for (const auto& kept : kept_) {
    LOG(info) << "document " << kept.first << " written, which could not be before";
  }
  kept_.clear();
  health_.writeSucceeded();
}

} // namespace quorvex::agent
