// The host's login configuration: the texts written (their structure and where the domain goes;
// the exact bytes are the join's system tests'), and the rewrites of files under a test root.
#include "../test_support.h"
#include "membership/host_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;

// A configuration text as sssd and polkit read it: "[name]" opens a section, every other line
// that is not empty is "key = value" (spaces around "=" optional). Any other line, or a key
// given twice in a section, fails the test.
using Section = std::map<std::string, std::string>;
using Sections = std::vector<std::pair<std::string, Section>>;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

Sections sectionsOf(const std::string& text) {
  Sections sections;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      sections.emplace_back(line.substr(1, line.size() - 2), Section());
      continue;
    }
    const auto equals = line.find('=');
    if (sections.empty() || equals == std::string::npos) {
      ADD_FAILURE() << "not a setting of a section: " << line;
      continue;
    }
    const auto key = trimmed(line.substr(0, equals));
    const bool added = sections.back().second.emplace(key, trimmed(line.substr(equals + 1))).second;
    EXPECT_TRUE(added) << key << " given twice";
  }
  return sections;
}

std::vector<std::string> namesOf(const Sections& sections) {
  std::vector<std::string> names;
  for (const auto& section : sections) {
    names.push_back(section.first);
  }
  return names;
}

// The text with every occurrence of the domain replaced by a mark, and how many there were.
std::pair<std::string, int> withDomainMarked(std::string text, const std::string& domain) {
  int count = 0;
  for (auto at = text.find(domain); at != std::string::npos; at = text.find(domain, at + 1)) {
    text.replace(at, domain.size(), "<domain>");
    ++count;
  }
  return {text, count};
}

// Domain names of several shapes, none of them part of the texts' fixed words; one looks like
// a printf conversion, which must be written as it stands.
const std::vector<std::string> kDomains = {"corp", "example.org", "a%1$s%%d"};

TEST(HostConfiguration, SssdTextIsOneProxyDomainForTheModules) {
  std::optional<std::string> fixedPart;
  for (const auto& domain : kDomains) {
    SCOPED_TRACE(domain);
    const auto text = HostConfiguration::sssdText(domain);
    EXPECT_NE(text.back(), '\n') << "sssd's file ends without a line feed";

    const auto sections = sectionsOf(text);
    ASSERT_EQ(namesOf(sections), (std::vector<std::string>{"sssd", "domain/" + domain}));
    const auto& sssd = sections[0].second;
    const auto& proxy = sections[1].second;
    EXPECT_EQ(sssd.at("domains"), domain);
    EXPECT_EQ(sssd.at("services"), "nss, pam");
    // Users and their passwords both go through the proxy provider to this agent's modules.
    EXPECT_EQ(proxy.at("id_provider"), "proxy");
    EXPECT_EQ(proxy.at("proxy_lib_name"), "zeb") << "libnss_zeb.so.2";
    EXPECT_EQ(proxy.at("auth_provider"), "proxy");
    EXPECT_EQ(proxy.at("proxy_pam_target"), "zeb_pam") << "the PAM service the package installs";

    // The domain is written in those two places and nowhere else; the rest never changes.
    const auto [marked, count] = withDomainMarked(text, domain);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(marked, fixedPart.value_or(marked));
    fixedPart = marked;
  }
}

TEST(HostConfiguration, PolkitTextMakesTheDomainGroupAdministrators) {
  std::optional<std::string> fixedPart;
  for (const auto& domain : kDomains) {
    SCOPED_TRACE(domain);
    const auto text = HostConfiguration::polkitText(domain);
    EXPECT_EQ(text.back(), '\n');
    const auto sections = sectionsOf(text);
    ASSERT_EQ(namesOf(sections), std::vector<std::string>{"Configuration"});
    EXPECT_EQ(sections[0].second, (Section{{"AdminIdentities", "unix-group:" + domain}}));

    const auto [marked, count] = withDomainMarked(text, domain);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(marked, fixedPart.value_or(marked));
    fixedPart = marked;
  }
}

TEST(HostConfiguration, Gdm3Rewrites) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;
  };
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
    for (const auto* dir : {"etc/gdm3", "etc/polkit-1/localauthority.conf.d", "etc/sssd"}) {
      fs::create_directories(root_ / dir);
    }
  }

  void write(const char* relative, const std::string& text) {
    zeb_test::writeFile(root_ / relative, text);
  }
  std::string read(const char* relative) { return zeb_test::readFile(root_ / relative); }
  HostConfiguration host() const { return HostConfiguration(root_.string()); }

  zeb_test::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(HostFiles, GroupEntryIsAppendedOnce) {
  write(HostConfiguration::kGroupFile, "root:x:0:\nusers:x:100:\n");
  host().addGroupEntry("corp");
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
  write(HostConfiguration::kGroupFile, "root:x:0:\nstaff:x:50:");
  host().addGroupEntry("corp");
  EXPECT_EQ(read(HostConfiguration::kGroupFile), "root:x:0:\nstaff:x:50:\ncorp:x:40000:\n");
}

TEST_F(HostFiles, Gdm3FileReplacedInPlaceWithItsModeAndNoTemporaryLeft) {
  write(HostConfiguration::kGdm3Conf, "[daemon]\nWaylandEnable=false\n");
  fs::permissions(root_ / HostConfiguration::kGdm3Conf, fs::perms(0640));
  host().configureGdm3();
  EXPECT_EQ(read(HostConfiguration::kGdm3Conf),
            "[daemon]\nInitialSetupEnable = false\nWaylandEnable=false\n");
  EXPECT_EQ(fs::status(root_ / HostConfiguration::kGdm3Conf).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(root_ / "etc/gdm3/daemon.conf.temp"));
}

TEST_F(HostFiles, Gdm3MissingFileIsLeftAlone) {
  host().configureGdm3();
  EXPECT_FALSE(fs::exists(root_ / HostConfiguration::kGdm3Conf));
  EXPECT_FALSE(fs::exists(root_ / "etc/gdm3/daemon.conf.temp"));
}

TEST_F(HostFiles, PolkitFileReplaced) {
  write(HostConfiguration::kPolkitConf, "[Configuration]\nAdminIdentities=unix-group:old\nmore\n");
  host().configurePolkit("corp");
  EXPECT_EQ(read(HostConfiguration::kPolkitConf), HostConfiguration::polkitText("corp"));
}

TEST_F(HostFiles, UnwritableFilesFailNamingTheFile) {
  // A file where the rules folder's parent should be: the folder cannot be made.
  fs::remove_all(root_ / "etc/polkit-1");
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
