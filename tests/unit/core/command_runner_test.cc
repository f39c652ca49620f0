// Running external programs from an argument vector: wait statuses, arguments passed verbatim,
// the environment, and what the child inherits. (The shell appears here only as a convenient
// program to run; the runner itself never goes through one.)
#include "../test_support.h"
#include "core/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using quorvex::agent::CommandOptions;
using quorvex::agent::CommandRunner;
using zeb_test::readFile;
using zeb_test::TempDir;

// run returns the raw wait status, so the exit code is read with WEXITSTATUS. Programs are found
// both by name on the PATH and by absolute path. Exit 200 shows that codes above 127 come through
// intact, and "false" gives 256, which is 1 << 8.
TEST(CommandRunnerTest, ReturnsTheWaitStatusOfTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 5"}, 5},
      {{"/bin/sh", "-c", "exit 200"}, 200},
  };
  for (const auto& c : cases) {
    // The last argument serves as the label, which tells the shell cases apart.
    SCOPED_TRACE(c.argv.back());
    const int status = CommandRunner::run(c.argv);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
  EXPECT_EQ(CommandRunner::run({"false"}), 256);
}

TEST(CommandRunnerTest, ProgramKilledBySignalReportsTheSignal) {
  // $$ is the shell's own pid, so the shell kills itself and the status reports the signal, not an
  // exit.
  const int status = CommandRunner::run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A bounded command that outlasts its bound is killed and reported as such; one that ends in
// time reports its own status.
TEST(CommandRunnerTest, ABoundedCommandIsKilledAtItsTimeout) {
  CommandOptions options;
  // 200 ms is far shorter than sleep 30. Such a command yields kTimedOut instead of a wait status,
  // while "exit 3" ends in time and gives 3 << 8 = 768.
  options.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(CommandRunner::run({"sleep", "30"}, options), CommandRunner::kTimedOut);
  EXPECT_EQ(CommandRunner::run({"sh", "-c", "exit 3"}, options), 3 << 8);
}

TEST(CommandRunnerTest, ProgramThatCannotStartReportsExitStatus127) {
  // An unknown name, a missing absolute path and an empty argument vector all give the same
  // kNotStarted.
  EXPECT_EQ(CommandRunner::run({"zeb-unit-no-such-program"}), CommandRunner::kNotStarted);
  EXPECT_EQ(CommandRunner::run({"/nonexistent-zeb-unit-dir/prog"}), CommandRunner::kNotStarted);
  EXPECT_EQ(CommandRunner::run({}), CommandRunner::kNotStarted);
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  TempDir dir;
  const std::string out = dir.file("out");
  // The arguments hold shell syntax, an empty string, outer spaces, quotes with a backslash, and a
  // glob. Each one must come back byte for byte.
  const std::vector<std::string> arguments = {
      "a;b $(id) `id` | touch " + dir.file("injected") + " && echo $HOME",
      "",
      "  leading and trailing spaces  ",
      "quote ' and \" and \\ backslash",
      "*",
  };
  for (const auto& argument : arguments) {
    SCOPED_TRACE(argument);
    // The script writes $1 to the file named by $2. The "sh" after it fills $0.
    ASSERT_EQ(CommandRunner::run({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", argument, out}),
              0);
    EXPECT_EQ(readFile(out), argument);
  }
  // The touch inside the first argument would create this file only if that argument were run as
  // shell code.
  EXPECT_FALSE(std::filesystem::exists(dir.file("injected")));
}

TEST(CommandRunnerTest, EnvironmentEntriesAreAddedOrReplaceTheDaemonsOwn) {
  ::setenv("ZEB_UNIT_OLD", "old", 1);
  ::setenv("ZEB_UNIT_OLDER", "keep", 1);
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string check;
  };
  // Entries are NAME=value strings, split at the first '='. A replaced variable must appear only
  // once in the child's environment, which is counted from /proc/$$/environ after turning its NUL
  // separators into newlines. Replacing ZEB_UNIT_OLD must leave ZEB_UNIT_OLDER, which shares its
  // prefix, untouched. An empty list passes the test process's own environment through.
  const std::vector<Case> cases = {
      {"added", {"ZEB_UNIT_X=42"}, "test \"$ZEB_UNIT_X\" = 42"},
      {"value with '=' and spaces", {"ZEB_UNIT_X=a=b c"}, "test \"$ZEB_UNIT_X\" = 'a=b c'"},
      {"replaced, once",
       {"ZEB_UNIT_OLD=new"},
       "test \"$ZEB_UNIT_OLD\" = new && "
       "test \"$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^ZEB_UNIT_OLD=')\" = 1"},
      {"a longer name is another variable",
       {"ZEB_UNIT_OLD=new"},
       "test \"$ZEB_UNIT_OLDER\" = keep"},
      {"inherited", {}, "test \"$ZEB_UNIT_OLD\" = old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.environment = c.environment;
    EXPECT_EQ(CommandRunner::run({"sh", "-c", c.check}, options), 0);
  }
  ::unsetenv("ZEB_UNIT_OLD");
  ::unsetenv("ZEB_UNIT_OLDER");
}

TEST(CommandRunnerTest, ChildGetsNullInputAndNoOtherDescriptorOfTheDaemon) {
  TempDir dir;
  const std::string path = dir.file("open-file");
  // Opened without O_CLOEXEC, so only the runner itself can keep it from reaching the child.
  const int leaked = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600); // deliberately inheritable
  ASSERT_GE(leaked, 3);
  // The test's own standard output, which the child shares unless its output is discarded.
  const std::string ownOutput = std::filesystem::read_symlink("/proc/self/fd/1").string();
  struct Case {
    const char* name;
    bool discardOutput;
    std::string check;
  };
  // Each check looks at the child shell's own /proc/$$/fd entries. Standard input is /dev/null in
  // every case. Discarding the output sends both standard output and standard error to /dev/null.
  const std::vector<Case> cases = {
      {"descriptor above 2 is closed", false, "test ! -e /proc/$$/fd/" + std::to_string(leaked)},
      {"standard input is /dev/null", false, "test \"$(readlink /proc/$$/fd/0)\" = /dev/null"},
      {"output kept", false, "test \"$(readlink /proc/$$/fd/1)\" = '" + ownOutput + "'"},
      {"output discarded", true,
       "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
       "test \"$(readlink /proc/$$/fd/2)\" = /dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.discardOutput = c.discardOutput;
    EXPECT_EQ(CommandRunner::run({"sh", "-c", c.check}, options), 0);
  }
  ::close(leaked);
}

} // namespace
