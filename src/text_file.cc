/*
 * Reads a file whole in binary mode, so its bytes and line endings come back unchanged.
 */
#include "text_file.h"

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

} // namespace quorvex::agent
