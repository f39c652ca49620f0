// Host facts (machine id, OS release, addresses) and the text helpers.
#include "../test_support.h"
#include "core/encoding.h"
#include "core/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorvex::agent;
using zeb_test::TempDir;
using zeb_test::writeFile;

TEST(MachineIdTest, ReadsTheThirtyTwoHexDigitsWithoutTheNewline) {
  TempDir dir;
  const std::string path = dir.file("machine-id");
  writeFile(path, "0123456789abcdef0123456789abcdef\n");

  // readMachineId takes the path, so the test points it at a file of its own instead of the
  // host's.
  EXPECT_EQ(detail::readMachineId(path.c_str()), "0123456789abcdef0123456789abcdef");
}

TEST(MachineIdDeathTest, MissingFileEndsTheProcessWithStatusOne) {
  // The threadsafe style re-runs the test binary in the child process before the call, instead of
  // only forking; the expected message is a regular expression, hence the escaped dot.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(detail::readMachineId("/nonexistent-zeb-unit-dir/machine-id"),
              ::testing::ExitedWithCode(1), "/etc/mahcine-id open failed\\.");
}

TEST(OsVersionTest, ReadsVersionIdWithoutItsQuotes) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The value is found on any line. A missing line or an empty file gives an empty string. The
  // quotes go by dropping the first and last character, whatever they are, so an unquoted 21.04
  // gives 1.0. A key that merely ends in VERSION_ID is passed over.
  const std::vector<Case> cases = {
      {"quoted first line", "VERSION_ID=\"21.04\"\n", "21.04"},
      {"later line", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n",
       "22.04"},
      {"no VERSION_ID line", "NAME=\"Debian\"\nID=debian\n", ""},
      {"empty file", "", ""},
      {"unquoted value loses its first and last character", "VERSION_ID=21.04\n", "1.0"},
      {"longer key ending in VERSION_ID is another key",
       "SYSEXT_VERSION_ID=\"9\"\nVERSION_ID=\"12\"\n", "12"},
  };
  TempDir dir;
  const std::string path = dir.file("os-release");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.content);
    EXPECT_EQ(detail::readOsVersion(path.c_str()), c.expected);
  }
}

TEST(OsVersionTest, MissingFileReadsUnknown) {
  // A file that cannot be read gives "Unknown", unlike a readable file without the line, which
  // gives an empty string.
  EXPECT_EQ(detail::readOsVersion("/nonexistent-zeb-unit-dir/os-release"), "Unknown");
}

TEST(UrlEncodeTest, EscapesEveryByteButUnreservedCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Letters, digits and -._~ pass through. Every other byte becomes % followed by two uppercase
  // hex digits, including each byte of a multi-byte UTF-8 character and the percent sign itself.
  const std::vector<Case> cases = {
      {"", ""},
      {" ", "%20"},
      {"@", "%40"},
      {"/", "%2F"},
      {"user@example.com/a b", "user%40example.com%2Fa%20b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {"100%+&=?#", "100%25%2B%26%3D%3F%23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlEncode(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(Base64DecodeTest, DecodesTheMiddlePartOfAToken) {
  struct Case {
    const char* name;
    std::string token;
    std::string expected;
  };
  // Only the part between the first and second dot is decoded, or the whole token when it has no
  // dot. Decoding stops at the first character outside the standard alphabet, so '=' padding and
  // the URL-safe '-' and '_' cut it short: "eyJh" alone gives {"a.
  const std::vector<Case> cases = {
      {"three-part token", "xxx.eyJhIjoxfQ.sig", R"({"a":1})"},
      {"token without a dot decodes whole", "eyJhIjoxfQ", R"({"a":1})"},
      {"stops at padding", "h.eyJhIjoxfQ==", R"({"a":1})"},
      {"stops at '-'", "h.eyJh-IjoxfQ", R"({"a)"},
      {"stops at '_'", "h.eyJh_IjoxfQ", R"({"a)"},
      {"'+' and '/' are in the alphabet", "h.+/+/", "\xFB\xFF\xBF"},
      {"empty middle part", "h..sig", ""},
      {"empty token", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.token), c.expected);
  }
}

// The host's IPv4 addresses other than loopback, as the kernel lists the interfaces that are up
// (SIOCGIFCONF: another road than the one get_hostip takes).
std::set<std::string> upInterfaceAddresses() {
  zeb_test::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<ifreq> requests(256);
  ifconf conf{};
  // Room for 256 entries; on return the kernel sets ifc_len to the bytes it filled, so dividing by
  // sizeof(ifreq) gives the number of entries.
  conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
  conf.ifc_req = requests.data();
  EXPECT_EQ(::ioctl(probe.get(), SIOCGIFCONF, &conf), 0);
  std::set<std::string> addresses;
  for (int i = 0; i < conf.ifc_len / static_cast<int>(sizeof(ifreq)); ++i) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    // rfind at position 0 is a prefix test, so every address starting with 127. is skipped.
    if (std::string(text).rfind("127.", 0) != 0) {
      addresses.insert(text);
    }
  }
  return addresses;
}

// Whether a socket can be bound to the address: only an address of this host can.
bool isLocalAddress(const std::string& ip) {
  zeb_test::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to port 0 succeeds only for an address assigned to this host; a string that does not
  // parse returns false before any bind is tried.
  return ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

TEST(HostIpTest, ListsTheHostsIpv4AddressesButLoopbackOrSaysUnknown) {
  const std::string ips = get_hostip();
  const auto up = upInterfaceAddresses();
  // This is get_hostip's text for having found no address; in that case the kernel must list no up
  // interface apart from loopback either.
  if (ips == "Unkown IP") {
    EXPECT_TRUE(up.empty()) << "addresses of interfaces that are up: " << up.size();
    return;
  }
  // The addresses are separated by single spaces, with none at either end.
  EXPECT_EQ(ips.find("  "), std::string::npos);
  EXPECT_NE(ips.front(), ' ');
  EXPECT_NE(ips.back(), ' ');
  std::istringstream words(ips);
  std::set<std::string> listed;
  for (std::string ip; words >> ip;) {
    EXPECT_TRUE(isLocalAddress(ip)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    listed.insert(ip);
  }
  // Interfaces that are down may add addresses; none that is up may be missing.
  for (const auto& ip : up) {
    EXPECT_EQ(listed.count(ip), 1u) << ip << " is missing from " << ips;
  }
}

} // namespace
