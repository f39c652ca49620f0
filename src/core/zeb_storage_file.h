// One JSON document in a text file, indented by two spaces. Every failure reads as an empty
// object or writes nothing.
#pragma once

#include "core/zeb_storage.h"

namespace quorvex {

class TextFile : public StorageImpl {
public:
  // Creates the file (mode 0600) when it does not exist.
  explicit TextFile(const std::string& path);

  void read(JsonEntry& entry) override;
  // Replaces the file whole (mode 0600), so that a crash leaves the old document or the new.
  void write(const JsonEntry& entry) override;
  void remove(const JsonEntry& entry) override;

private:
  std::string path_;
};

} // namespace quorvex
