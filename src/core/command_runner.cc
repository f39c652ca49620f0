/*
 * Starts a program with posix_spawnp, using a copy of the argument vector and a merged
 * environment, and then reaps it. mergedEnvironment and pointers build the null-terminated char*
 * arrays that spawn takes. Those pointers stay valid only while the string vectors they point into
 * live, so run keeps both vectors until the spawn returns. FileActions sets up the child's
 * descriptors, and waitFor or waitAtMost turns the child's end into a wait status.
 */
#include "core/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvex::agent {

namespace {

// Each extra entry drops every inherited entry with the same name, compared up to the first '=';
// for example, an extra PATH=/x removes the daemon's PATH, and the extras are appended after the
// inherited entries in their own order. An entry without '=' has its whole text as its name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& add : extra) {
      replaced = replaced || nameOf(add) == nameOf(entry);
    }
    if (!replaced) {
      result.push_back(entry);
    }
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) {
    // data() of a non-const string gives the writable pointer that posix_spawnp's char* arrays
    // need; any later reallocation of these strings would leave the pointers dangling.
    result.push_back(s.data());
  }
  // The terminating null that argv and envp arrays require.
  result.push_back(nullptr);
  return result;
}

class FileActions {
public:
  explicit FileActions(bool discardOutput) {
    posix_spawn_file_actions_init(&actions_);
    // Descriptor 0 is reopened on /dev/null, so the command never reads the daemon's standard
    // input.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (discardOutput) {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      // Standard error becomes a copy of the new standard output, so both go to /dev/null.
      posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    // Sockets and files of the daemon (the listening port among them) stay with the daemon.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

int waitFor(pid_t pid) {
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure is reported as kNotStarted.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return CommandRunner::kNotStarted;
    }
  }
  return status;
}

// Polls for the command's end, briefly at first: most commands are done in milliseconds.
int waitAtMost(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      return CommandRunner::kNotStarted;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that it does not remain a zombie.
      waitFor(pid);
      return CommandRunner::kTimedOut;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 1 ms through 2, 4, 8, 16 and 32 ms, then stays at 50 ms. The deadline
    // is therefore overshot by at most about one pause.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

} // namespace

int CommandRunner::run(const std::vector<std::string>& argv, const CommandOptions& options) {
  if (argv.empty()) {
    return kNotStarted;
  }
  // The copies are needed because argv is const while spawn takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(options.environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  FileActions actions(options.discardOutput);

  pid_t pid = 0;
  // Searches PATH for argv[0]; a nonzero result means no child was created, so there is nothing to
  // wait for.
  if (posix_spawnp(&pid, argp[0], actions.get(), nullptr, argp.data(), envp.data()) != 0) {
    return kNotStarted;
  }
  // A timeout of zero or less waits without bound.
  return options.timeout.count() > 0 ? waitAtMost(pid, options.timeout) : waitFor(pid);
}

} // namespace quorvex::agent
