// One JSON document in a text file, indented by two spaces. Every failure reads as an empty
// object or writes nothing.
#pragma once

#include "zeb_storage.h"

#include <fstream>

namespace quorvex {

class TextFile : public StorageImpl {
public:
  // Creates the file (mode 0600) when it does not exist.
  explicit TextFile(const std::string& path);

  void read(JsonEntry& entry) override;
  void write(const JsonEntry& entry) override;
  void remove(const JsonEntry& entry) override;

private:
  std::fstream stream_;
  std::string path_;
};

} // namespace quorvex
