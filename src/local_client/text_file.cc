/*
 * Small file helpers: read a whole file, write a whole text to a descriptor, and find a path's
 * folder; only the first two can fail, and they report it by return value.
 */
#include "local_client/text_file.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace quorvex::agent {

std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes for a non-empty text counts as failure, so the loop cannot spin
    // forever.
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "/etc/x.conf" gives "/etc" and "/x" gives "/"; a trailing slash is not trimmed, so "a/b/"
  // gives "a/b".
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace quorvex::agent
