/*
 * Tests the text that HostConfiguration builds through its static functions (sssd, polkit and gdm3
 * configuration, and the PAM home-directory check), then the methods that edit the group, gdm3 and
 * polkit files under a temporary root passed to its constructor. The text builders are compared
 * byte for byte. The file methods are checked through the HostFiles fixture, which lays out the
 * folders, lets each test write its own starting files, and reads them back afterwards along with
 * their modes and any leftover temporary file.
 */
#include "host_configuration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;

// The text ends at proxy_pam_target with no final line feed, whereas polkitText ends with one.
TEST(HostConfiguration, SssdTextNamesTheDomainTwiceAndEndsWithoutNewline) {
  EXPECT_EQ(HostConfiguration::sssdText("corp"), "[sssd]\n"
                                                 "reconnection_retries = 3\n"
                                                 "domains = corp\n"
                                                 "config_file_version = 2\n"
                                                 "services = nss, pam\n"
                                                 "\n"
                                                 "[domain/corp]\n"
                                                 "id_provider = proxy\n"
                                                 "proxy_lib_name = zeb\n"
                                                 "pwfield = \"*\"\n"
                                                 "default_shell = /bin/bash\n"
                                                 "use_fully_qualified_names = true\n"
                                                 "cache_credentials = true\n"
                                                 "full_name_format = %1$s\n"
                                                 "auth_provider = proxy\n"
                                                 "proxy_pam_target = zeb_pam");
}

TEST(HostConfiguration, PolkitText) {
  EXPECT_EQ(HostConfiguration::polkitText("corp"),
            "[Configuration]\nAdminIdentities=unix-group:corp\n");
}

TEST(HostConfiguration, Gdm3Rewrites) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;
  };
  // gdm3Text gives the new content, or nullopt when nothing is to change. The setting goes right
  // after the [daemon] header. A setting already present, even in a commented-out line, leaves the
  // file as it is. Without a daemon section the lines are kept but the last one gains a line feed.
  // An empty file gives empty text, not nullopt.
  const std::vector<Case> cases = {
      {"daemon section gains the setting",
       "# GDM configuration\n[daemon]\nAutomaticLoginEnable=false\n\n[security]\n",
       "# GDM configuration\n[daemon]\nInitialSetupEnable = false\nAutomaticLoginEnable=false\n\n"
       "[security]\n"},
      {"setting present", "[daemon]\nInitialSetupEnable=true\n", std::nullopt},
      {"setting only in a comment", "[daemon]\n#InitialSetupEnable=false\n", std::nullopt},
      {"no daemon section: lines kept, each ending in a line feed", "[security]\nx=1",
       "[security]\nx=1\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostConfiguration::gdm3Text(c.before), c.after) << c.name;
  }
}

class HostFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the directory; its result is copied into root_ before
    // the buffer goes out of scope. Only folders are made here, and each test writes the files it
    // needs.
    char pattern[] = "/tmp/zeb-host-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const auto* dir : {"etc/gdm3", "etc/polkit-1/localauthority.conf.d", "etc/sssd"}) {
      fs::create_directories(root_ / dir);
    }
  }
  // remove_all takes the whole tree, so no test leaves files behind for the next one.
  void TearDown() override { fs::remove_all(root_); }

  void write(const char* relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  std::string read(const char* relative) {
    std::ifstream file(root_ / relative, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Each call builds a new HostConfiguration on the same root, so calls within one test share only
  // the files on disk.
  HostConfiguration host() const { return HostConfiguration(root_.string()); }

  fs::path root_;
};

TEST_F(HostFiles, GroupEntryIsAppendedOnce) {
  write(HostConfiguration::kGroupFile, "root:x:0:\nusers:x:100:\n");
  host().addGroupEntry("corp");
  // The second add finds the line the first one appended and adds nothing; the appended group has
  // gid 40000 and no members.
  host().addGroupEntry("corp");
  EXPECT_EQ(read(HostConfiguration::kGroupFile), "root:x:0:\nusers:x:100:\ncorp:x:40000:\n");
}

// Only a line whose name field is the domain is the domain's group; a member or a longer name
// that merely contains it is not.
TEST_F(HostFiles, GroupEntryFoundByItsNameFieldOnly) {
  struct Case {
    const char* name;
    std::string group;
    bool added;
    std::string removed; // the file once the domain's group is removed
  };
  const Case cases[] = {
      {"the group with another gid", "root:x:0:\ncorp:x:1234:alice\n", false, "root:x:0:\n"},
      {"a member of that name", "root:x:0:\nadmins:x:50:alice,corp\n", true,
       "root:x:0:\nadmins:x:50:alice,corp\n"},
      {"a longer group name", "corpx:x:60:\nmy-corp:x:61:\n", true, "corpx:x:60:\nmy-corp:x:61:\n"},
      {"the name in the password field", "staff:corp:62:\n", true, "staff:corp:62:\n"},
  };
  // The add's result says whether a line was appended, after which the group must be found.
  // Removal must take out only the line whose name field is corp: in the first case that is the
  // existing line with gid 1234 and a member, while members, longer names and the password field
  // are left alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(HostConfiguration::kGroupFile, c.group);
    EXPECT_EQ(host().addGroupEntry("corp"), c.added);
    EXPECT_EQ(read(HostConfiguration::kGroupFile), c.added ? c.group + "corp:x:40000:\n" : c.group);
    EXPECT_TRUE(host().hasGroupEntry("corp"));
    host().removeGroupEntry("corp");
    EXPECT_FALSE(host().hasGroupEntry("corp"));
    EXPECT_EQ(read(HostConfiguration::kGroupFile), c.removed);
  }
}

TEST_F(HostFiles, GroupEntryDoesNotJoinAnUnterminatedLastLine) {
  // The last line has no line feed, so the entry must start on a line of its own instead of being
  // joined onto staff's line.
  write(HostConfiguration::kGroupFile, "root:x:0:\nstaff:x:50:");
  host().addGroupEntry("corp");
  EXPECT_EQ(read(HostConfiguration::kGroupFile), "root:x:0:\nstaff:x:50:\ncorp:x:40000:\n");
}

TEST_F(HostFiles, Gdm3FileReplacedInPlaceWithItsModeAndNoTemporaryLeft) {
  write(HostConfiguration::kGdm3Conf, "[daemon]\nWaylandEnable=false\n");
  // The 0640 mode set before the call must still be there after it, and no daemon.conf.temp may be
  // left beside the file.
  fs::permissions(root_ / HostConfiguration::kGdm3Conf, fs::perms(0640));
  host().configureGdm3();
  EXPECT_EQ(read(HostConfiguration::kGdm3Conf),
            "[daemon]\nInitialSetupEnable = false\nWaylandEnable=false\n");
  EXPECT_EQ(fs::status(root_ / HostConfiguration::kGdm3Conf).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(root_ / "etc/gdm3/daemon.conf.temp"));
}

TEST_F(HostFiles, Gdm3MissingFileIsLeftAlone) {
  // With no daemon.conf present, configureGdm3 creates neither the file nor a temporary one.
  host().configureGdm3();
  EXPECT_FALSE(fs::exists(root_ / HostConfiguration::kGdm3Conf));
  EXPECT_FALSE(fs::exists(root_ / "etc/gdm3/daemon.conf.temp"));
}

TEST_F(HostFiles, PolkitFileReplaced) {
  write(HostConfiguration::kPolkitConf, "[Configuration]\nAdminIdentities=unix-group:old\nmore\n");
  // Whatever the file held is replaced entirely by polkitText's output.
  host().configurePolkit("corp");
  EXPECT_EQ(read(HostConfiguration::kPolkitConf), HostConfiguration::polkitText("corp"));
}

TEST_F(HostFiles, UnwritableFilesFailNamingTheFile) {
  // A file where the rules folder's parent should be: the folder cannot be made.
  fs::remove_all(root_ / "etc/polkit-1");
  // A plain file at etc/polkit-1 blocks making the folders beneath it, and the error must name the
  // polkit file.
  write("etc/polkit-1", "");
  try {
    host().configurePolkit("corp");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("99-zeb.conf"), std::string::npos) << e.what();
  }
}

TEST(HostConfiguration, SeesWhetherTheSessionStackCreatesHomes) {
  struct Case {
    const char* stack;
    bool loads;
  };
  // Only a line that is not a comment counts, with the module before any '#' and named exactly
  // pam_mkhomedir.so or a path ending in /pam_mkhomedir.so; a tab separates words like a space,
  // and arguments may follow.
  const std::vector<Case> cases = {
      {"session optional\tpam_mkhomedir.so\n", true},
      {"session [default=1] pam_permit.so\nsession optional /lib/security/pam_mkhomedir.so "
       "umask=077",
       true},
      {"# session optional pam_mkhomedir.so\nsession required pam_unix.so\n", false},
      {"session required pam_unix.so # pam_mkhomedir.so later\n", false},
      {"session optional pam_mkhomedir.so.bak\n", false},
      {"session optional my_pam_mkhomedir.so\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostConfiguration::loadsMkhomedir(c.stack), c.loads) << c.stack;
  }
}

} // namespace
} // namespace quorvex::agent
