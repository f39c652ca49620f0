#include "membership/host_record.h"

#include "core/atomic_file.h"
#include "local_client/paths.h"
#include "local_client/text_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quorvex::agent {

namespace {

void createFolderOf(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) {
    throw std::runtime_error("cannot write " + path + ": " + error.message());
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

HostRecord::HostRecord(std::string root) : root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/') {
    root_ += '/';
  }
  // The folder's path below the root, without its leading "/".
  folder_ = root_ + (kBeforeJoinDirectory + 1) + "/";
}

void HostRecord::keep(const std::string& relative) const {
  const auto kept = folder_ + "kept/" + relative;
  const auto absent = folder_ + "absent/" + relative;
  if (exists(kept) || exists(absent)) {
    return;
  }
  const auto path = root_ + relative;
  const auto content = readTextFile(path);
  struct stat st {};
  if (!content || ::stat(path.c_str(), &st) != 0) {
    mark("absent/" + relative);
    return;
  }
  createFolderOf(kept);
  replaceFile(kept, *content, st.st_mode & 07777, ExistingMode::set);
}

void HostRecord::groupAdded(const std::string& name) const {
  mark("group-added/" + name);
}

void HostRecord::homeCreationEnabled() const {
  mark("home-creation-enabled");
}

void HostRecord::mark(const std::string& relative) const {
  const auto path = folder_ + relative;
  if (exists(path)) {
    return;
  }
  createFolderOf(path);
  replaceFile(path, "", 0600);
}

} // namespace quorvex::agent
