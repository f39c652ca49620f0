// Named JSON documents behind a small facade with replaceable back ends.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quorvex {

// The one-argument constructor leaves the document null; reads and removes use that form.
struct JsonEntry {
  std::string name;
  nlohmann::json document;

  explicit JsonEntry(std::string entryName) : name(std::move(entryName)) {}
  JsonEntry(std::string entryName, nlohmann::json entryDocument)
      : name(std::move(entryName)), document(std::move(entryDocument)) {}
};

// The back end interface: read fills entry.document in place, while write and remove are given
// only the entry.
class StorageImpl {
public:
  virtual ~StorageImpl() = default;
  virtual void read(JsonEntry& entry) = 0;
  virtual void write(const JsonEntry& entry) = 0;
  virtual void remove(const JsonEntry& entry) = 0;
};

// Owns the back end it is given.
class ReadWriter {
public:
  // Takes ownership of the raw pointer; the back end is deleted when this object is.
  explicit ReadWriter(StorageImpl* impl) : impl_(impl) {}
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  nlohmann::json readDocument(const std::string& name);
  void writeDocument(const std::string& name, const nlohmann::json& document);
  void removeDocument(const std::string& name);

private:
  std::unique_ptr<StorageImpl> impl_;
};

} // namespace quorvex
