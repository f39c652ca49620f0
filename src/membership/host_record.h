// What the agent changed in the host's files, kept beside the agent's own files (under
// /etc/zeb-agent/before-join) so that purging the package undoes those changes and no others.
// For each file the agent changed, the record holds the file as it was before the agent first
// changed it (the host's own: later changes never replace it) and the text the agent last left
// there, which a purge compares with the file to tell whether anyone changed it since.
//
// The layout is read by the package's postrm, a shell script. For a file at /PATH:
//   kept/PATH          its text before the agent's first change (the copy itself is 0600);
//   kept-stat/PATH     "MODE UID GID" of that file, the mode in octal;
//   absent/PATH        (empty) there was no file;
//   joined/PATH        the text the agent last left in the file;
//   joined-absent/PATH (empty) the agent last left no file there (a leave removed it).
// And "group-added/NAME": the agent added the group NAME to /etc/group; "home-creation-enabled":
// the agent switched PAM's home-directory creation on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::agent {

// A host file as it is: its text (nullopt: there is no file), mode and owner.
struct HostFileState {
  std::optional<std::string> text;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  static HostFileState at(const std::string& path);
  // Equal text, and for a file, equal mode and owner.
  bool operator==(const HostFileState& other) const;
};

class HostRecord {
public:
  // The record's files about one host file, each with its text (nullopt: missing).
  using Entry = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // `root` is the host's root directory, "/" on a workstation.
  explicit HostRecord(std::string root = "/");

  // The agent turned the file at `relative` (a path under the root, without its leading slash)
  // from `before` into `after`: records `before` unless the record holds the file already, and
  // `after` as what the agent last left there. Nothing when the two are the same. Throws a
  // runtime error naming the record's file when it cannot be written.
  void changed(const std::string& relative, const HostFileState& before,
               const HostFileState& after) const;
  // The agent added the group `name` to the group file.
  void groupAdded(const std::string& name) const;
  // The agent switched PAM's home-directory creation on.
  void homeCreationEnabled() const;

  // What the record holds about the file at `relative`, or the group `name`, and putting that
  // back: a join that is undone leaves the record as it found it.
  Entry entry(const std::string& relative) const;
  Entry groupEntry(const std::string& name) const;
  void restore(const Entry& entry) const;

private:
  void mark(const std::string& relative) const;
  void write(const std::string& relative, const std::string& text) const;
  void remove(const std::string& relative) const;

  std::string folder_;
  std::string root_;
};

} // namespace quorvex::agent
