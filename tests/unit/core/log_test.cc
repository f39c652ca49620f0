// The process-wide log: line layout, level filter, the log file (mode, appending, rotation) and
// records written from several threads at once.
//
// Logging is set up once per process, so every case that logs does it in a child process (a
// fresh run of this binary for that one test) and the test then examines the files it left. The
// parent hands the child its directory through the environment.
#include "../test_support.h"
#include "core/log.h"

#include <boost/log/core.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvex::agent;
namespace fs = std::filesystem;

// The parent sets this variable in SetUp. The child re-runs SetUp, finds it and logs into the same
// folder the parent examines afterwards.
constexpr const char* kDirVariable = "ZEB_UNIT_LOG_DIR";
// The tests hold log files to this size: 1048576 bytes.
constexpr std::uintmax_t kRotationSize = 1024 * 1024;

// In the child: sets up logging, runs the statements and ends the process the orderly way, as a
// daemon that fails to start does.
[[noreturn]] void logInChild(bool file, bool console, const std::string& level,
                             const std::string& dir, const std::function<void()>& statements) {
  setLogging(file, console, level, dir);
  statements();
  // Flushes before exiting so that every record is in the file when the parent reads it. std::exit
  // also runs static destructors, unlike the std::_Exit used by the batch test.
  boost::log::core::get()->flush();
  std::exit(0);
}

// A missing file gives an empty vector, since the stream fails and getline returns nothing.
std::vector<std::string> linesOf(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The threadsafe style re-runs the binary for the one test, so SetUp runs again in the child,
    // and the environment check tells the child from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited; // the child of a test: use the parent's directory
      return;
    }
    // Only the parent owns the temporary folder. It exports the folder's path with overwrite on,
    // so a value left by an earlier test is replaced.
    owned_.emplace();
    dir_ = owned_->path();
    ::setenv(kDirVariable, dir_.c_str(), 1);
  }
  // Only the parent owns the folder, so only the parent clears the variable and removes the
  // folder; the child leaves both for the parent.
  void TearDown() override {
    if (owned_) {
      ::unsetenv(kDirVariable);
      owned_.reset();
    }
  }

  fs::path active() const { return dir_ / "zeb-agent.log"; }
  // Rotated files are numbered from 0 after the active file's name.
  fs::path rotated(int n) const { return dir_ / ("zeb-agent.log." + std::to_string(n)); }

  fs::path dir_;
  std::optional<zeb_test::TempDir> owned_; // in the parent only
};

void namedFunction() {
  LOG(info) << "layout check";
}

// A line is a microsecond timestamp, the severity in angle brackets, the function name in brackets
// and then the message. A lambda's function name is operator().
TEST_F(LogTest, LineHoldsTimeSeverityFunctionAndMessage) {
  EXPECT_EXIT(logInChild(true, false, "info", dir_,
                         [] {
                           namedFunction();
                           [] { LOG(warning) << "from a lambda"; }();
                         }),
              ::testing::ExitedWithCode(0), "");

  const auto lines = linesOf(active());
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = R"(^\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6}: )";
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(stamp + R"(<info> \(namedFunction\) layout check$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex(stamp + R"(<warning> \(operator\(\)\) from a lambda$)")))
      << lines[1];
}

// A statement is on disk when it ends, and a batch's lines all at once when the batch ends: the
// child ends without flushing anything, as a killed daemon would.
TEST_F(LogTest, StatementIsWrittenWhenItEndsAndABatchWhenTheBatchEnds) {
  // This child avoids logInChild and ends with std::_Exit, which flushes nothing. It exits 0 only
  // if the counts are 1 after the lone statement, still 1 once the inner batch has ended inside
  // the outer one, and 3 once the outer batch ends.
  const auto path = active();
  EXPECT_EXIT(
      {
        setLogging(true, false, "info", dir_);
        LOG(info) << "alone";
        const auto afterOne = linesOf(path).size();
        std::size_t inBatch = 0;
        {
          const LogBatch batch;
          LOG(info) << "first of a batch";
          {
            const LogBatch inner;
            LOG(info) << "second of a batch";
          }
          inBatch = linesOf(path).size();
        }
        const auto afterBatch = linesOf(path).size();
        std::_Exit(afterOne == 1 && inBatch == 1 && afterBatch == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The level string passed to setLogging, and the severities the file must then hold, in logging
// order.
struct LevelCase {
  const char* level;
  std::vector<std::string> written;
};

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

// Each message is its own severity's name, so the parser can check that the two match.
void logEverySeverity() {
  LOG(trace) << "trace";
  LOG(debug) << "debug";
  LOG(info) << "info";
  LOG(warning) << "warning";
  LOG(error) << "error";
  LOG(fatal) << "fatal";
}

TEST_P(LogLevelTest, WritesRecordsAtOrAboveTheLevel) {
  EXPECT_EXIT(logInChild(true, false, GetParam().level, dir_, logEverySeverity),
              ::testing::ExitedWithCode(0), "");

  std::vector<std::string> written;
  const std::regex severity(R"(^\S+: <(\w+)> \(logEverySeverity\) (\w+)$)");
  for (const auto& line : linesOf(active())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, severity)) << line;
    EXPECT_EQ(match[1], match[2]);
    written.push_back(match[1]);
  }
  EXPECT_EQ(written, GetParam().written);
}

const std::vector<std::string> kInfoAndAbove = {"info", "warning", "error", "fatal"};

// A wrong-case, unknown or empty level falls back to info and above, the same as the exact name
// info.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{"trace", {"trace", "debug", "info", "warning", "error", "fatal"}},
                      LevelCase{"debug", {"debug", "info", "warning", "error", "fatal"}},
                      LevelCase{"info", kInfoAndAbove},
                      LevelCase{"warning", {"warning", "error", "fatal"}},
                      LevelCase{"error", {"error", "fatal"}}, LevelCase{"fatal", {"fatal"}},
                      LevelCase{"DEBUG", kInfoAndAbove}, LevelCase{"Info", kInfoAndAbove},
                      LevelCase{"bogus", kInfoAndAbove}, LevelCase{"", kInfoAndAbove}),
    [](const ::testing::TestParamInfo<LevelCase>& param) {
      // A GoogleTest name cannot be empty, so an empty level is named "empty".
      return std::string(*param.param.level == '\0' ? "empty" : param.param.level) + "_" +
             std::to_string(param.index);
    });

// The child copies standard error onto standard output, so the console line can be matched against
// what the child printed. The empty folder shows that no file was even created.
TEST_F(LogTest, ConsoleOnlyWritesNoFile) {
  // The child's standard output goes to its standard error, which the test sees.
  EXPECT_EXIT(logInChild(false, true, "info", dir_,
                         [] {
                           ::dup2(STDERR_FILENO, STDOUT_FILENO);
                           LOG(warning) << "console line";
                         }),
              ::testing::ExitedWithCode(0), "<warning> \\(operator\\(\\)\\) console line");

  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogTest, ActiveFileIsReadableByOwnerAndGroupOnly) {
  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { LOG(info) << "x"; }),
              ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(zeb_test::fileMode(active()), 0640);
}

// Both files are created without truncation and opened up to every permission. Starting logging
// must bring each of them back to 0640.
TEST_F(LogTest, ExistingLogFilesAreTightened) {
  for (const auto& path : {active(), rotated(0)}) {
    std::ofstream(path, std::ios::app) << "";
    fs::permissions(path, fs::perms::all);
  }
  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { LOG(info) << "x"; }),
              ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(zeb_test::fileMode(active()), 0640);
  EXPECT_EQ(zeb_test::fileMode(rotated(0)), 0640);
}

// The second run's line follows the first in the same file, and nothing is rotated on start-up.
TEST_F(LogTest, RestartAppendsToTheActiveFile) {
  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { LOG(info) << "first run"; }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { LOG(info) << "second run"; }),
              ::testing::ExitedWithCode(0), "");

  const auto lines = linesOf(active());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("second run"), std::string::npos) << lines[1];
  EXPECT_FALSE(fs::exists(rotated(0)));
}

// A bit more than the rotation size of lines, each naming its run.
void fillRotation(const std::string& run) {
  // Each record carries its 1000 filler characters plus the prefix, and the loop writes 1115
  // records: 0, 1000, ..., 1114000 are all below 1048576 + 65536. That is enough to rotate once.
  const std::string filler(1000, 'x');
  for (std::uintmax_t written = 0; written < kRotationSize + 64 * 1024; written += filler.size()) {
    LOG(info) << run << " " << filler;
  }
}

// The second run must number its rotated file 1 rather than overwrite 0, which must keep only run1
// lines. The ") run1 " pattern anchors the tag where the message starts.
TEST_F(LogTest, RotationNumbersFilesOnFromEarlierRuns) {
  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { fillRotation("run1"); }),
              ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(fs::exists(rotated(0)));
  EXPECT_LT(fs::file_size(active()), kRotationSize);
  EXPECT_LE(fs::file_size(rotated(0)), kRotationSize);

  EXPECT_EXIT(logInChild(true, false, "info", dir_, [] { fillRotation("run2"); }),
              ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(fs::exists(rotated(1)));
  EXPECT_LT(fs::file_size(active()), kRotationSize);
  for (const auto& line : linesOf(rotated(0))) {
    ASSERT_NE(line.find(") run1 "), std::string::npos) << "the first rotated file was replaced";
  }
  // rotated(1) may also hold run1 lines that were still active when run2 began, so it is only
  // required to contain run2.
  const std::string second = [&] {
    std::ostringstream text;
    text << std::ifstream(rotated(1)).rdbuf();
    return text.str();
  }();
  EXPECT_NE(second.find(") run2 "), std::string::npos);
}

constexpr int kLinesPerWriter = 2000;

void alphaWriter() {
  for (int i = 0; i < kLinesPerWriter; ++i) {
    LOG(info) << "writer=alpha " << i;
  }
}

void betaWriter() {
  for (int i = 0; i < kLinesPerWriter; ++i) {
    LOG(info) << "writer=beta " << i;
  }
}

// Two threads log 2000 records each at once. Each record's function name must be its own writer's,
// for example "alpha" + "Writer" gives alphaWriter.
TEST_F(LogTest, RecordsFromTwoThreadsCarryTheirOwnFunction) {
  EXPECT_EXIT(logInChild(true, false, "info", dir_,
                         [] {
                           std::thread alpha(alphaWriter);
                           std::thread beta(betaWriter);
                           alpha.join();
                           beta.join();
                         }),
              ::testing::ExitedWithCode(0), "");

  const std::regex record(R"(^\S+: <info> \((\w+)\) writer=(\w+) \d+$)");
  int alphaLines = 0;
  int betaLines = 0;
  int mismatched = 0;
  for (const auto& line : linesOf(active())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, record)) << line;
    alphaLines += match[2] == "alpha";
    betaLines += match[2] == "beta";
    if (match[1] != match[2].str() + "Writer") {
      ++mismatched;
      ADD_FAILURE_AT(__FILE__, __LINE__) << line;
      // Stops after five mismatches to keep the failure output short.
      if (mismatched >= 5) {
        break;
      }
    }
  }
  EXPECT_EQ(mismatched, 0);
  // The per-writer counts mean something only when every line was attributed rightly.
  if (mismatched == 0) {
    EXPECT_EQ(alphaLines, kLinesPerWriter);
    EXPECT_EQ(betaLines, kLinesPerWriter);
  }
}

// Either separator counts, whichever is last. A trailing separator and an empty path both give an
// empty name.
TEST(LogNamesTest, PathToFilenameKeepsTextAfterTheLastSeparator) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b/c.cc", "c.cc"},  {"a\\b.cc", "b.cc"},   {"plain", "plain"}, {"dir/", ""},
      {"a\\b/c.cc", "c.cc"}, {"a/b\\c.cc", "c.cc"}, {"", ""},           {"/c.cc", "c.cc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathToFilename(c.path), c.expected) << "path: " << c.path;
  }
}

// The name must match exactly, with no case folding or trimming; anything else gives info.
TEST(LogNamesTest, SeverityFromNameIsExactAndDefaultsToInfo) {
  struct Case {
    std::string name;
    Severity expected;
  };
  const std::vector<Case> cases = {
      {"trace", Severity::trace},     {"debug", Severity::debug}, {"info", Severity::info},
      {"warning", Severity::warning}, {"error", Severity::error}, {"fatal", Severity::fatal},
      {"DEBUG", Severity::info},      {"Trace", Severity::info},  {"warn", Severity::info},
      {"fatal ", Severity::info},     {"", Severity::info},       {"bogus", Severity::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(severityFromName(c.name), c.expected) << "name: '" << c.name << "'";
  }
}

} // namespace
