/*
 * Checks whether standard output is the journal by comparing JOURNAL_STREAM's device and inode
 * with fstat of standard output, and prefixes each line of log text with a syslog priority.
 */
#include "core/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorvex::agent {

bool stdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  // The trailing %c makes any text after the inode give 3 conversions, so that value is rejected.
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
    return false;
  }
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void appendWithPriority(std::string& out, std::string_view text, int priority) {
  const std::string prefix = "<" + std::to_string(priority) + ">";
  while (!text.empty()) {
    const auto end = text.find('\n');
    // With text "a\nb" and priority 3 this appends "<3>a\n<3>b"; a last line without a newline
    // still gets its prefix.
    const auto line = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(0, line);
    text.remove_prefix(line);
  }
}

} // namespace quorvex::agent
