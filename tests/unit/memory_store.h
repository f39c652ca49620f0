// A document store held in memory, for the managers' tests: what they keep can be looked at,
// and nothing touches /etc.
#pragma once

#include "document_store.h"

#include <map>
#include <mutex>
#include <string>

namespace zeb_test {

class MemoryStore : public quorvex::agent::DocumentStore {
public:
  nlohmann::json readDocument(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = documents_.find(name);
    return it == documents_.end() ? nlohmann::json() : it->second;
  }
  void writeDocument(const std::string& name, const nlohmann::json& document) override {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[name] = document;
    ++writes_;
  }
  void removeDocument(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.erase(name);
  }

  unsigned writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> documents_;
  unsigned writes_ = 0;
};

} // namespace zeb_test
