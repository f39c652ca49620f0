#include "input_validation.h"

#include <algorithm>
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

namespace {

bool isLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
  return isLowerOrDigit(c) || c == '+' || c == '.' || c == '-';
}

bool isVersionChar(char c) {
  return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' ||
         c == ':' || c == '_' || c == '-';
}

// [a-z0-9][a-z0-9+.-]+ with an optional "=version" or "/release" of [A-Za-z0-9.+~:_-]+. Checked
// by one pass over the word: a word of a pushed message may be a megabyte long, and the
// standard library's regular expressions recurse once per character matched.
bool isPackageWord(const std::string& word) {
  const auto split = word.find_first_of("=/");
  const auto name = word.substr(0, split);
  if (name.size() < 2 || !isLowerOrDigit(name[0]) ||
      !std::all_of(name.begin(), name.end(), isNameChar)) {
    return false;
  }
  if (split == std::string::npos) {
    return true;
  }
  const auto suffix = word.substr(split + 1);
  return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), isVersionChar);
}

} // namespace

std::optional<std::vector<std::string>> installTargets(const std::string& text) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find(' ', start);
    const auto word =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!isPackageWord(word)) {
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
