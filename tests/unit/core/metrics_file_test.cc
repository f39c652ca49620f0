// The metrics file: which "METRICS_FILE" values are refused, and its writer on real folders that
// are missing, appear, cannot be written and can be again (with short intervals).
#include "../test_support.h"
#include "core/metrics_file.h"
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zeb_test::readFile;
using zeb_test::TempDir;

// Checks up to 1000 times, 10 ms apart, about 10 s in all, then once more.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(MetricsFile, ConfiguredPathRefusesWhatCannotBeTheFile) {
  TempDir dir;
  fs::create_directory(dir.file("real"));
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string expected;
  };
  const std::string def = MetricsFile::kDefaultPath;
  // An empty string turns the file off. A value that is not a string, a relative path, one under
  // /proc or /sys (even through ".."), one with no file name, or a folder that is a link falls
  // back to the default. A folder not made yet is accepted.
  const Case cases[] = {
      {"absent", nullptr, def},
      {"off", "", ""},
      {"a path of its own", dir.file("real/zeb.prom"), dir.file("real/zeb.prom")},
      {"in a folder not made yet", dir.file("later/zeb.prom"), dir.file("later/zeb.prom")},
      {"not a string", 15, def},
      {"relative", "zeb-agent.prom", def},
      {"under /proc", "/proc/zeb-agent.prom", def},
      {"under /sys", "/sys/kernel/zeb-agent.prom", def},
      {"under /proc by a detour", "/var/../proc/self/zeb-agent.prom", def},
      {"no file name", dir.path() + "/real/", def},
      {"folder is a link elsewhere", dir.file("link/zeb.prom"), def},
  };
  for (const auto& c : cases) {
    SettingsSnapshot settings;
    // A null value stands for the setting being absent, so it is never set.
    if (!c.value.is_null()) {
      settings.setSetting(setting::MetricsFile, c.value);
    }
    EXPECT_EQ(MetricsFile::configuredPath(settings), c.expected) << c.name;
  }
}

// The folder comes and goes, and the file's place is taken by a folder for a while: the writer
// writes whenever it can and goes on when it cannot.
TEST(MetricsFile, WritesWheneverItsFolderLetsIt) {
  TempDir dir;
  const auto folder = dir.file("node-exporter");
  const auto path = folder + "/zeb-agent.prom";
  std::atomic<int> texts{0};
  // The callable counts its calls, and the text changes with each call, so a replaced file differs
  // from the one before.
  MetricsFile writer(
      path, [&texts] { return "zeb_agent_up " + std::to_string(++texts) + "\n"; }, 20ms, 20ms);

  // With no folder the writer neither calls the callable nor creates the folder.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(texts, 0) << "no folder: nothing is made";
  EXPECT_FALSE(fs::exists(folder));

  fs::create_directory(folder);
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto first = readFile(path);
  ASSERT_TRUE(eventually([&] { return readFile(path) != first; })) << "replaced at each tick";

  // A folder now sits at the file's path. The callable keeps being called, so the writer goes on
  // trying. Once that folder is gone, the next write must be a regular file and the only entry in
  // the folder.
  fs::remove(path);
  fs::create_directory(path);
  const auto blocked = texts.load();
  ASSERT_TRUE(eventually([&] { return texts > blocked + 2; })) << "tried again";
  fs::remove(path);
  ASSERT_TRUE(eventually([&] { return fs::is_regular_file(path); }));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// The block destroys the writer before the check, so no call can come after it.
TEST(MetricsFile, OffWritesNothing) {
  std::atomic<int> texts{0};
  {
    const MetricsFile writer(
        "", [&texts] { return std::to_string(++texts); }, 1ms, 1ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(texts, 0);
}

} // namespace
} // namespace quorvex::agent
