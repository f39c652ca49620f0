/*
 * Splits a configuration text into lines of whitespace-separated words, dropping everything from a
 * '#' on, then scans those words for a name. nsswitchNamesService looks only at lines whose first
 * word is the database followed by a colon. pamStackNamesModule looks at every word of every line.
 * Both return at the first match and give false for an empty text.
 */
#include "cli/login_stack_texts.h"

#include <sstream>
#include <vector>

namespace quorvex::zebctl {

namespace {

// The whitespace-separated words of each line, comments removed.
std::vector<std::vector<std::string>> wordsOfLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream input(text);
  std::string line;
  while (std::getline(input, line)) {
    // Cutting at the first '#' drops a comment anywhere on the line; with no '#', find gives npos
    // and substr(0, npos) keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> found;
    for (std::string word; words >> word;) {
      found.push_back(word);
    }
    // Blank or comment-only lines are kept as empty word lists, so a caller indexing words[0] must
    // check for emptiness first.
    lines.push_back(std::move(found));
  }
  return lines;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool nsswitchNamesService(const std::string& text, const std::string& database,
                          const std::string& service) {
  for (const auto& words : wordsOfLines(text)) {
    // The database and its colon must form one word: "passwd: files sss" matches database
    // "passwd", while "passwd : files sss" does not.
    if (words.empty() || words[0] != database + ":") {
      continue;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == service) {
        return true;
      }
    }
  }
  return false;
}

bool pamStackNamesModule(const std::string& text, const std::string& module) {
  for (const auto& words : wordsOfLines(text)) {
    for (const auto& word : words) {
      // A bare name or any path ending in "/module" matches, e.g. "/lib/security/pam_sss.so" for
      // "pam_sss.so"; "xpam_sss.so" does not. The word may stand in any column of the line.
      if (word == module || endsWith(word, "/" + module)) {
        return true;
      }
    }
  }
  return false;
}

} // namespace quorvex::zebctl
