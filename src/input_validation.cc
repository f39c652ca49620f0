#include "input_validation.h"

#include <cstdint>
#include <regex>

namespace quorvex::agent {

bool isValidDomainName(const std::string& name) {
  static const std::regex pattern("[A-Za-z0-9_][A-Za-z0-9._-]{0,63}");
  return std::regex_match(name, pattern);
}

bool isValidUserName(const std::string& name) {
  static const std::regex pattern("[A-Za-z0-9._@+][A-Za-z0-9._@+-]{0,255}");
  return name != "." && name != ".." && std::regex_match(name, pattern);
}

bool isValidUid(const std::string& uid) {
  static const std::regex pattern("[0-9]{1,10}");
  return std::regex_match(uid, pattern) && std::stoull(uid) <= UINT32_MAX;
}

std::optional<std::vector<std::string>> installTargets(const std::string& text) {
  static const std::regex name("[a-z0-9][a-z0-9+.-]+([=/][A-Za-z0-9.+~:_-]+)?");
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find(' ', start);
    const auto word =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!std::regex_match(word, name)) {
      return std::nullopt;
    }
    names.push_back(word);
    if (end == std::string::npos) {
      return names;
    }
    start = end + 1;
  }
}

} // namespace quorvex::agent
