#include "zeb_storage_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace quorvex {

namespace {

// The configuration holds credentials: a file this back end creates is private to root.
void createPrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

} // namespace

TextFile::TextFile(const std::string& path) : path_(path) {
  const auto mode = std::ios::in | std::ios::out;
  stream_.open(path, mode);
  if (!stream_.is_open()) {
    createPrivate(path);
    stream_.clear();
    stream_.open(path, mode);
  }
}

void TextFile::read(JsonEntry& entry) {
  try {
    stream_.clear();
    stream_.seekg(0);
    // Only the first JSON value counts; whatever follows it is ignored.
    nlohmann::json document;
    stream_ >> document;
    entry.document = std::move(document);
  } catch (const std::exception&) {
    entry.document = nlohmann::json::object();
  }
}

void TextFile::write(const JsonEntry& entry) {
  if (!stream_.is_open()) {
    return;
  }
  // Reopen truncated so that a shorter document leaves nothing of a longer one behind; a file
  // removed meanwhile is created private again.
  stream_.close();
  createPrivate(path_);
  stream_.open(path_, std::ios::in | std::ios::out | std::ios::trunc);
  stream_ << entry.document.dump(2);
  stream_.flush();
}

void TextFile::remove(const JsonEntry&) {
  std::remove(path_.c_str());
}

} // namespace quorvex
