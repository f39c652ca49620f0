// Runs an external command from an argument vector, never through a shell, and waits for it.
#pragma once

#include <string>
#include <vector>

namespace quorvex::agent {

struct CommandOptions {
  // "NAME=value" entries added to (or replacing in) the daemon's environment.
  std::vector<std::string> environment;
  // Send the command's standard output and error to /dev/null instead of the daemon's.
  bool discardOutput = false;
};

class CommandRunner {
public:
  // Looks argv[0] up on PATH, runs it with standard input from /dev/null and no descriptor of
  // the daemon but 0 to 2, and returns its wait status (as waitpid reports it), or -1 when it
  // could not be started.
  static int run(const std::vector<std::string>& argv, const CommandOptions& options = {});
};

} // namespace quorvex::agent
