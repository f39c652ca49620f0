// A document store held in memory, for the managers' tests: what they keep can be looked at,
// nothing touches /etc, and writes can be made to fail as on a full disk. The changes of one
// apply() are made together or not at all, as in the daemon's store.
#pragma once

#include "core/document_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zeb_test {

class MemoryStore : public quorvex::agent::DocumentStore {
public:
  nlohmann::json readDocument(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = documents_.find(name);
    return it == documents_.end() ? nlohmann::json() : it->second;
  }
  void apply(const quorvex::agent::DocumentChanges& changes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failIfFull();
    for (const auto& change : changes) {
      if (change.document) {
        documents_[change.name] = *change.document;
      } else {
        documents_.erase(change.name);
      }
    }
    ++writes_;
  }

  // While set, every write and removal throws this text and changes nothing.
  void failWrites(std::optional<std::string> reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(reason);
  }

  // Transactions made.
  unsigned writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

private:
  void failIfFull() const {
    if (failure_) {
      throw std::runtime_error(*failure_);
    }
  }

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::map<std::string, nlohmann::json> documents_;
  unsigned writes_ = 0;
};

} // namespace zeb_test
