/*
 * Checks replaceFile, which swaps a file's whole content for new text. The tests cover the mode a
 * new or existing file ends up with under each ExistingMode, that an existing file's owner and
 * group survive, and that a failure raises an error naming the path while leaving what was at that
 * path as it was. After each call the folder's entries are counted, so no temporary file may be
 * left behind.
 */
#include "../test_support.h"
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvex::agent {
namespace {

namespace fs = std::filesystem;
using zeb_test::readFile;
using zeb_test::TempDir;
using zeb_test::writeFile;

struct stat statOf(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, so a failed stat still returns the zeroed struct and the test
  // carries on.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Nothing but the file itself is left in its folder: no temporary survives, failed or not.
std::size_t entriesIn(const std::string& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceFile, ModeOfANewFileAndOfAnExistingOne) {
  struct Case {
    const char* name;
    bool exists;
    ExistingMode existing;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file gets the mode", false, ExistingMode::keep, 0640},
      {"existing file keeps its mode", true, ExistingMode::keep, 0604},
      {"existing file set to the mode", true, ExistingMode::set, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("f.conf");
    if (c.exists) {
      // The old content is longer than the new, so any leftover tail of it would show up in
      // readFile.
      writeFile(path, "a much longer old content\n");
      ::chmod(path.c_str(), 0604);
    }
    replaceFile(path, "new\n", 0640, c.existing);
    EXPECT_EQ(readFile(path), "new\n");
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(statOf(path).st_mode & 07777, c.expected);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }
}

TEST(ReplaceFile, ExistingFileKeepsItsOwner) {
  // Only root may give a file to another owner, so the test cannot set up its case without it.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file away";
  }
  TempDir dir;
  const auto path = dir.file("group");
  writeFile(path, "old\n");
  ASSERT_EQ(::chown(path.c_str(), 1, 42), 0);
  replaceFile(path, "new\n", 0644);
  const auto st = statOf(path);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 42u);
}

TEST(ReplaceFile, FailureNamesTheFileAndLeavesTheOldOneWhole) {
  struct Case {
    const char* name;
    std::string relative;
    bool directory; // the path is a folder: the rename fails after the temporary is written
  };
  const Case cases[] = {
      {"missing folder", "missing/f.conf", false},
      {"a folder in the way", "taken", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file(c.relative);
    if (c.directory) {
      fs::create_directory(path);
    }
    try {
      replaceFile(path, "new\n", 0644);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      // rfind at position 0 returns 0 only when the message starts with this prefix.
      EXPECT_EQ(std::string(e.what()).rfind("cannot write " + path + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(fs::is_directory(path), c.directory);
    // With a missing folder nothing at all is created. With a folder in the way, that folder stays
    // and is the only entry.
    EXPECT_EQ(entriesIn(dir.path()), c.directory ? 1u : 0u);
  }
}

} // namespace
} // namespace quorvex::agent
