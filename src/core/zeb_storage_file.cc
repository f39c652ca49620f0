#include "core/zeb_storage_file.h"

#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorvex {

namespace {

// The configuration holds credentials: a file this back end creates is private to root.
constexpr mode_t kFileMode = 0600;

void createPrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    ::close(fd);
  }
}

} // namespace

TextFile::TextFile(const std::string& path) : path_(path) {
  createPrivate(path);
}

void TextFile::read(JsonEntry& entry) {
  try {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::ifstream stream(path_);
    nlohmann::json document;
    stream >> document;
    entry.document = std::move(document);
  } catch (const std::exception&) {
    entry.document = nlohmann::json::object();
  }
}

void TextFile::write(const JsonEntry& entry) {
  try {
    agent::replaceFile(path_, entry.document.dump(2), kFileMode, agent::ExistingMode::set);
  } catch (const std::exception&) {
    // Nothing written: the old document stays whole.
  }
}

void TextFile::remove(const JsonEntry&) {
  std::remove(path_.c_str());
}

} // namespace quorvex
