#include "host_root.h"
#include "local_client/paths.h"
#include "membership/host_join.h"
#include "membership/host_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;
using zeb_test::fileMode;
using zeb_test::readFile;
using zeb_test::writeFile;

using HostJoinTest = zeb_test::HostRoot;

TEST_F(HostJoinTest, FailedStepPutsBackWhatTheEarlierOnesChanged) {
  struct Case {
    const char* name;
    const char* sssd; // nullptr: no sssd.conf before the join
  };
  const Case cases[] = {{"sssd.conf written anew", nullptr},
                        {"sssd.conf replaced", "[sssd]\nold\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at(HostConfiguration::kSssdConf));
    if (c.sssd != nullptr) {
      writeFile(at(HostConfiguration::kSssdConf), c.sssd);
      ::chmod(at(HostConfiguration::kSssdConf).c_str(), 0600);
    }
    blockPolkitFolder();
    const auto before = files();

    HostJoin join(host());
    try {
      join.apply("corp");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(HostConfiguration::kPolkitConf), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(files(), before);
    if (c.sssd != nullptr) {
      EXPECT_EQ(fileMode(at(HostConfiguration::kSssdConf)), 0600);
    }
    EXPECT_EQ(commands(), "") << "sssd was never pointed at the domain";
  }
}

TEST_F(HostJoinTest, UndoAfterTheStepsPutsEverythingBack) {
  const auto before = files();
  HostJoin join(host());
  join.apply("corp");
  EXPECT_EQ(readFile(at(HostConfiguration::kSssdConf)), HostConfiguration::sssdText("corp"));
  EXPECT_EQ(readFile(at(HostConfiguration::kGroupFile)), "root:x:0:\ncorp:x:40000:\n");

  join.undo(); // as after the domain could not be saved
  EXPECT_EQ(files(), before);
  const auto bin = at("bin/");
  EXPECT_EQ(commands(), bin + "sss_cache -E\n" + bin + "systemctl restart sssd\n" + bin +
                            "sss_cache -E\n" + bin + "systemctl restart sssd\n");
}

TEST_F(HostJoinTest, RepairWritesOnlyWhatIsMissing) {
  HostJoin(host()).apply("corp");
  const auto joined = files();
  struct Case {
    const char* name;
    const char* removed;
    bool restartsSssd;
  };
  const Case cases[] = {
      {"sssd.conf", HostConfiguration::kSssdConf, true},
      {"polkit file", HostConfiguration::kPolkitConf, false},
      {"group line", nullptr, false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("commands"));
    if (c.removed == nullptr) {
      writeFile(at(HostConfiguration::kGroupFile), "root:x:0:\n");
    } else if (*c.removed != '\0') {
      fs::remove(at(c.removed));
    }
    HostJoin::repair(host(), "corp");
    EXPECT_EQ(files(), joined);
    EXPECT_EQ(commands().empty(), !c.restartsSssd) << commands();
  }
}

TEST_F(HostJoinTest, TheHostAsItWasBeforeTheFirstJoinStaysOnRecord) {
  writeFile(at(HostConfiguration::kSssdConf), "[sssd]\nold\n");
  ::chmod(at(HostConfiguration::kSssdConf).c_str(), 0640);
  const auto record = at(kBeforeJoinDirectory + 1) + "/";
  const auto recorded = [&record]() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(record)) {
      if (entry.is_regular_file()) {
        const auto path = entry.path().string();
        all += path.substr(record.size()) + "=" + readFile(path) + "|";
      }
    }
    return all;
  };
  const std::string expected = "absent/etc/polkit-1/localauthority.conf.d/99-zeb.conf=|"
                               "group-added/corp=|"
                               "kept/etc/gdm3/daemon.conf=[daemon]\n|"
                               "kept/etc/sssd/sssd.conf=[sssd]\nold\n|";
  const auto sorted = [](std::string text) {
    std::vector<std::string> entries;
    for (std::size_t at = 0, bar = 0; (bar = text.find('|', at)) != std::string::npos;
         at = bar + 1) {
      entries.push_back(text.substr(at, bar + 1 - at));
    }
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const auto& entry : entries) {
      all += entry;
    }
    return all;
  };

  HostJoin(host()).apply("corp");
  EXPECT_EQ(sorted(recorded()), expected);
  EXPECT_EQ(fileMode(record + "kept/" + HostConfiguration::kSssdConf), 0640);
  // A leave, then a join to another domain: the record still holds the host's own files.
  fs::remove(at(HostConfiguration::kSssdConf));
  writeFile(at(HostConfiguration::kGroupFile), "root:x:0:\n");
  HostJoin(host()).apply("other");
  EXPECT_EQ(sorted(recorded()), sorted(expected + "group-added/other=|"));
}

} // namespace
} // namespace quorvex::agent
