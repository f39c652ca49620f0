#include "local_client/input_validation.h"

#include <algorithm>
#include <cstdint>

namespace quorvex::agent {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isDomainChar(char c) {
  return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-';
}

bool isUserChar(char c) {
  return isDomainChar(c) || c == '@' || c == '+';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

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

// The names are checked character by character, without a regular expression: the NSS module
// and the request server check one on every look-up.
bool isValidDomainName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name[0] != '-' && name[0] != '.' &&
         std::all_of(name.begin(), name.end(), isDomainChar);
}

bool isValidUserName(const std::string& name) {
  return !name.empty() && name.size() <= 256 && name[0] != '-' && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), isUserChar);
}

bool isValidQualifiedUserName(const std::string& name) {
  const auto at = name.find('@');
  return isValidUserName(name) && at != std::string::npos && at > 0 &&
         name.find('@', at + 1) == std::string::npos && isValidDomainName(name.substr(at + 1));
}

bool isValidUid(const std::string& uid) {
  return !uid.empty() && uid.size() <= 10 && std::all_of(uid.begin(), uid.end(), isDigit) &&
         std::stoull(uid) <= UINT32_MAX;
}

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
