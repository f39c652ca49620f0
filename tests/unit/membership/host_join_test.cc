/*
 * Tests that a join changes the host's files under a temporary root wholly or not at all, that
 * undo and repair bring them back to a known state, and that the record kept for a purge describes
 * exactly what the agent changed. Each test reads the host through the HostRoot fixture: files()
 * snapshots the four files a join touches, recorded() lists the record's files by name, and
 * commands() lists what the sss_cache and systemctl stubs ran. The record cases form a table of
 * host setup, agent actions and expected record, run as one parameterized suite.
 */
#include "host_root.h"
#include "local_client/paths.h"
#include "membership/host_join.h"
#include "membership/host_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;
using zeb_test::fileMode;
using zeb_test::readFile;
using zeb_test::writeFile;

using HostJoinTest = zeb_test::HostRoot;

// Blocking the polkit folder makes the polkit step fail after earlier steps have run; the join
// must then leave the files, the record, sssd.conf's mode and the stub log as they were.
TEST_F(HostJoinTest, FailedStepPutsBackWhatTheEarlierOnesChanged) {
  struct Case {
    const char* name;
    const char* sssd; // nullptr: no sssd.conf before the join
  };
  const Case cases[] = {{"sssd.conf written anew", nullptr},
                        {"sssd.conf replaced", "[sssd]\nold\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own sssd.conf state, not the one the previous case left.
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
      // The failure must name the file that could not be written.
      EXPECT_NE(std::string(e.what()).find(HostConfiguration::kPolkitConf), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(files(), before);
    // An empty record: a failed join leaves nothing for a purge to restore.
    EXPECT_EQ(recorded(), (std::map<std::string, std::string>{}));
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

  EXPECT_FALSE(recorded().empty());

  // The expected log holds two flush-and-restart pairs: one from apply and one from undo.
  join.undo(); // as after the domain could not be saved
  EXPECT_EQ(files(), before);
  EXPECT_EQ(recorded(), (std::map<std::string, std::string>{}));
  const auto bin = at("bin/");
  EXPECT_EQ(commands(), bin + "sss_cache -E\n" + bin + "systemctl restart sssd\n" + bin +
                            "sss_cache -E\n" + bin + "systemctl restart sssd\n");
}

// Each case removes one piece of a finished join; repair must bring the files back to the joined
// snapshot and restart sssd only when sssd.conf itself was rewritten.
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
    // Clearing the stub log so each case sees only the commands its own repair ran.
    fs::remove(at("commands"));
    // nullptr stands for the group line, removed by rewriting the group file to root alone; an
    // empty string removes nothing.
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

// A record's files, by name, with their text. A host file before the agent's first change is
// before() (its copy, and "MODE UID GID") or absent(); left() is what the agent last left there
// (nullptr: no file).
using Record = std::map<std::string, std::string>;

Record before(const char* file, const std::string& kept, const std::string& stat) {
  return {{std::string("kept/") + file, kept}, {std::string("kept-stat/") + file, stat}};
}
Record absent(const char* file) {
  return {{std::string("absent/") + file, ""}};
}
Record left(const char* file, const char* text) {
  return text == nullptr ? Record{{std::string("joined-absent/") + file, ""}}
                         : Record{{std::string("joined/") + file, text}};
}
// std::map::insert keeps an existing key, so on a duplicate name the left operand's text wins.
Record operator+(Record a, const Record& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// "MODE UID GID" as the record writes it, for the test's own user.
std::string ownStat(const char* mode) {
  // For uid 1000 and gid 1000, ownStat("644") gives "644 1000 1000\n".
  return std::string(mode) + " " + std::to_string(::getuid()) + " " + std::to_string(::getgid()) +
         "\n";
}

struct RecordCase {
  const char* name;
  std::function<void(HostJoinTest&)> host;  // the host before the agent
  std::function<void(HostJoinTest&)> agent; // what the agent does
  std::function<Record()> expected;
};

void joinCorp(HostJoinTest& t) {
  HostJoin(t.host()).apply("corp");
}

// Expected texts are taken from the same functions the join writes with, so the cases compare
// structure, not fixed bytes.
const std::string kSssd = HostConfiguration::sssdText("corp");
const std::string kPolkit = HostConfiguration::polkitText("corp");
const auto kSssdFile = HostConfiguration::kSssdConf;
const auto kGdm3File = HostConfiguration::kGdm3Conf;
const auto kPolkitFile = HostConfiguration::kPolkitConf;

// gdm3's file as the fixture has it, and as the join leaves it.
Record gdm3Changed() {
  // The fixture writes gdm3's file as "[daemon]\n" with mode 0644; the join adds the setting to
  // the daemon section.
  return before(kGdm3File, "[daemon]\n", ownStat("644")) +
         left(kGdm3File, "[daemon]\nInitialSetupEnable = false\n");
}
Record polkitWritten() {
  return absent(kPolkitFile) + left(kPolkitFile, kPolkit.c_str());
}
Record groupAdded(const char* name) {
  return {{std::string("group-added/") + name, ""}};
}

const RecordCase kRecordCases[] = {
    {"HostSssdOfAnotherOwnerReplaced",
     [](HostJoinTest& t) {
       t.write(kSssdFile, "[sssd]\nold\n", 0640);
       // Root gives it away; anyone else keeps it, and the record says so all the same.
       [[maybe_unused]] const auto given = ::chown(t.at(kSssdFile).c_str(), 1234, 1235);
     },
     joinCorp,
     [] {
       // As non-root the chown fails and the file keeps the test user's owner, so the expected
       // stat depends on who runs the test.
       const auto stat = ::getuid() == 0 ? "640 1234 1235\n" : ownStat("640");
       return before(kSssdFile, "[sssd]\nold\n", stat) + left(kSssdFile, kSssd.c_str()) +
              gdm3Changed() + polkitWritten() + groupAdded("corp");
     }},
    {"NoGdm3FileNothingOfGdm3s", [](HostJoinTest& t) { fs::remove(t.at(kGdm3File)); }, joinCorp,
     [] {
       return absent(kSssdFile) + left(kSssdFile, kSssd.c_str()) + polkitWritten() +
              groupAdded("corp");
     }},
    {"Gdm3FileSettingTheWizardAlreadyNothingOfGdm3s",
     [](HostJoinTest& t) { t.write(kGdm3File, "[daemon]\nInitialSetupEnable = true\n", 0644); },
     joinCorp,
     [] {
       // With the setting already present gdm3Text has nothing to change, so the record has no
       // gdm3 entries.
       return absent(kSssdFile) + left(kSssdFile, kSssd.c_str()) + polkitWritten() +
              groupAdded("corp");
     }},
    {"SssdAsTheJoinWritesItAlreadyNothingOfSssds",
     [](HostJoinTest& t) { t.write(kSssdFile, kSssd, 0600); }, joinCorp,
     [] { return gdm3Changed() + polkitWritten() + groupAdded("corp"); }},
    {"LeaveTheAgentLeftNoSssd", [](HostJoinTest& t) { t.write(kSssdFile, "[sssd]\nold\n", 0600); },
     [](HostJoinTest& t) {
       joinCorp(t);
       t.host().removeSssd();
     },
     [] {
       // After the leave the record still keeps the file from before the join, and marks that the
       // agent left none.
       return before(kSssdFile, "[sssd]\nold\n", ownStat("600")) + left(kSssdFile, nullptr) +
              gdm3Changed() + polkitWritten() + groupAdded("corp");
     }},
    {"LeaveThenJoinElsewhereTheHostsFilesStayTheAgentsAreTheLast", [](HostJoinTest&) {},
     [](HostJoinTest& t) {
       joinCorp(t);
       t.host().removeSssd();
       // A second join after a leave must not overwrite what was kept before the first change.
       HostJoin(t.host()).apply("other");
     },
     [] {
       // Before-states stay those of the first join; left-states are the second join's; both
       // domains' group lines are recorded.
       return absent(kSssdFile) + left(kSssdFile, HostConfiguration::sssdText("other").c_str()) +
              gdm3Changed() + absent(kPolkitFile) +
              left(kPolkitFile, HostConfiguration::polkitText("other").c_str()) +
              groupAdded("corp") + groupAdded("other");
     }},
    {"RepairOfAMachineJoinedBeforeTheRecordWhatItWrote",
     [](HostJoinTest& t) {
       // Polkit's file and the group line already match the join, so repair writes only sssd.conf
       // and only that enters the record.
       t.write(kPolkitFile, kPolkit, 0644);
       t.write(HostConfiguration::kGroupFile, "root:x:0:\ncorp:x:40000:\n", 0644);
     },
     [](HostJoinTest& t) { HostJoin::repair(t.host(), "corp"); },
     [] { return absent(kSssdFile) + left(kSssdFile, kSssd.c_str()); }},
    {"FailedJoinAfterAnEarlierOneTheRecordAsTheFirstLeftIt", [](HostJoinTest&) {},
     [](HostJoinTest& t) {
       joinCorp(t);
       t.blockPolkitFolder();
       // The second join fails at polkit, so the record must read as the first join left it.
       EXPECT_THROW(HostJoin(t.host()).apply("other"), std::runtime_error);
     },
     [] {
       return absent(kSssdFile) + left(kSssdFile, kSssd.c_str()) + gdm3Changed() + polkitWritten() +
              groupAdded("corp");
     }},
};

// Named in test listings by its case.
void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

// Combines the host fixture with a RecordCase parameter.
class RecordTest : public HostJoinTest, public ::testing::WithParamInterface<RecordCase> {};

// The record kept for a purge holds, for each file the agent changed, the file as it was before
// the agent's first change and what the agent last left there; files it did not change are not
// in it.
TEST_P(RecordTest, HoldsWhatTheAgentChanged) {
  const auto& c = GetParam();
  c.host(*this);
  c.agent(*this);
  EXPECT_EQ(recorded(), c.expected());
  // Every file in the record, kept copies and stats alike, must be readable by its owner only.
  for (const auto& entry : recorded()) {
    // Adding 1 skips the constant's first character so the rest joins under the test root.
    EXPECT_EQ(fileMode(at(kBeforeJoinDirectory + 1) + "/" + entry.first), 0600) << entry.first;
  }
}

// Instances are named by their case, matching PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace quorvex::agent
