// Runs an external command from an argument vector, never through a shell, and waits for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvex::agent {

struct CommandOptions {
  // "NAME=value" entries added to (or replacing in) the daemon's environment.
  std::vector<std::string> environment;
  // Send the command's standard output and error to /dev/null instead of the daemon's.
  bool discardOutput = false;
  // How long the command may run before it is killed; zero: as long as it takes.
  std::chrono::milliseconds timeout{0};
};

class CommandRunner {
public:
  // Looks argv[0] up on PATH, runs it with standard input from /dev/null and no descriptor of
  // the daemon but 0 to 2, and returns its wait status (as waitpid reports it). A program that
  // cannot be started gets the status a shell reports for a command it cannot run: exit
  // status 127.
  static constexpr int kNotStarted = 127 << 8;
  // The wait status of a command killed for outlasting its timeout (as killed by SIGKILL).
  static constexpr int kTimedOut = 9;

  static int run(const std::vector<std::string>& argv, const CommandOptions& options = {});
};

} // namespace quorvex::agent
