/*
 * Keeps, in the before-join folder under the root, what a purge needs to undo the agent's
 * host-file changes. HostFileState::at snapshots a file. changed stores the first-seen original
 * once (kept/ with kept-stat/, or absent/) and refreshes joined/ or joined-absent/ on every
 * change. entry and restore copy a file's record aside and later write it back as it was. Record
 * files are written through write, which creates parent folders and replaces the file with mode
 * 0600, or dropped through remove, which accepts a file already gone.
 */
#include "membership/host_record.h"

#include "core/atomic_file.h"
#include "local_client/paths.h"
#include "local_client/text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorvex::agent {

namespace {

// Folder names below folder_, each joined directly with a root-relative path such as
// "etc/sssd/sssd.conf".
constexpr const char* kKept = "kept/";
constexpr const char* kKeptStat = "kept-stat/";
constexpr const char* kAbsent = "absent/";
constexpr const char* kJoined = "joined/";
constexpr const char* kJoinedAbsent = "joined-absent/";
constexpr const char* kGroupAdded = "group-added/";

void createFolderOf(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) {
    throw std::runtime_error("cannot write " + path + ": " + error.message());
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a symlink in the record counts as present even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// "MODE UID GID", the mode in octal, as postrm hands them to chmod and chown.
std::string statText(const HostFileState& state) {
  std::ostringstream text;
  // Example: a 0644 file owned by uid 0, gid 0 gives "644 0 0\n".
  text << std::oct << state.mode << std::dec << ' ' << state.uid << ' ' << state.gid << '\n';
  return text.str();
}

} // namespace

HostFileState HostFileState::at(const std::string& path) {
  HostFileState state;
  struct stat st {};
  // A directory, a device or a missing path all yield a state without text, the same as an absent
  // file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return state;
  }
  state.text = readTextFile(path);
  // When the read fails after stat succeeded, mode and owner stay zero, so the state equals an
  // absent file's.
  if (state.text) {
    state.mode = st.st_mode & 07777;
    state.uid = st.st_uid;
    state.gid = st.st_gid;
  }
  return state;
}

bool HostFileState::operator==(const HostFileState& other) const {
  if (text != other.text) {
    return false;
  }
  // Two states without text compare equal whatever their mode and owner fields hold.
  return !text || (mode == other.mode && uid == other.uid && gid == other.gid);
}

HostRecord::HostRecord(std::string root) : root_(std::move(root)) {
  // Ensures a trailing slash: "" becomes "/" and "/tmp/x" becomes "/tmp/x/", so the folder path
  // joins cleanly.
  if (root_.empty() || root_.back() != '/') {
    root_ += '/';
  }
  // The folder's path below the root, without its leading "/".
  folder_ = root_ + (kBeforeJoinDirectory + 1) + "/";
}

void HostRecord::changed(const std::string& relative, const HostFileState& before,
                         const HostFileState& after) const {
  if (before == after) {
    return;
  }
  // The original is recorded once: after the first change, kept/ or absent/ exists and later calls
  // leave both untouched.
  if (!exists(folder_ + kKept + relative) && !exists(folder_ + kAbsent + relative)) {
    if (before.text) {
      // The side file first: a kept copy counts as recorded once it is there.
      write(kKeptStat + relative, statText(before));
      write(kKept + relative, *before.text);
    } else {
      mark(kAbsent + relative);
    }
  }
  // The new word is written before the old one goes: a purge that finds both goes by joined/,
  // which then holds the agent's last text or one that the missing file does not match.
  if (after.text) {
    write(kJoined + relative, *after.text);
    remove(kJoinedAbsent + relative);
  } else {
    mark(kJoinedAbsent + relative);
    remove(kJoined + relative);
  }
}

void HostRecord::groupAdded(const std::string& name) const {
  mark(kGroupAdded + name);
}

void HostRecord::homeCreationEnabled() const {
  mark("home-creation-enabled");
}

HostRecord::Entry HostRecord::entry(const std::string& relative) const {
  Entry entry;
  // The same five names that changed writes; restore replays them, writing those that had text and
  // removing those that did not.
  for (const auto* kind : {kKeptStat, kKept, kAbsent, kJoined, kJoinedAbsent}) {
    const auto name = kind + relative;
    entry.emplace_back(name, readTextFile(folder_ + name));
  }
  return entry;
}

HostRecord::Entry HostRecord::groupEntry(const std::string& name) const {
  const auto file = kGroupAdded + name;
  return {{file, readTextFile(folder_ + file)}};
}

void HostRecord::restore(const Entry& entry) const {
  for (const auto& [name, text] : entry) {
    if (text) {
      write(name, *text);
    } else {
      remove(name);
    }
  }
}

void HostRecord::mark(const std::string& relative) const {
  if (!exists(folder_ + relative)) {
    // Marks are empty files whose presence alone carries the meaning; an existing mark is left as
    // it is.
    write(relative, "");
  }
}

void HostRecord::write(const std::string& relative, const std::string& text) const {
  const auto path = folder_ + relative;
  createFolderOf(path);
  replaceFile(path, text, 0600, ExistingMode::set);
}

void HostRecord::remove(const std::string& relative) const {
  const auto path = folder_ + relative;
  // A file already missing is the wanted outcome, so ENOENT is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
  }
}

} // namespace quorvex::agent
