// What the host's files were like before the agent first changed them, kept beside the agent's
// own files (under /etc/zeb-agent/before-join) so that purging the package can put the host back
// as it was. The first state seen of each file is the host's own: later joins, leaves and repairs
// never replace it.
//
// The layout is read by the package's postrm, a shell script: "kept/PATH" is a copy of the file
// at /PATH with its mode, "absent/PATH" an empty file saying there was none, "group-added/NAME"
// that the agent added the group NAME to /etc/group, and "home-creation-enabled" that the agent
// switched PAM's home-directory creation on.
#pragma once

#include <string>

namespace quorvex::agent {

class HostRecord {
public:
  // `root` is the host's root directory, "/" on a workstation.
  explicit HostRecord(std::string root = "/");

  // Records the file at `relative` (a path under the root, without its leading slash) as it is
  // now, or that it is missing, unless the record holds it already. Throws a runtime error
  // naming the file when the record cannot be written.
  void keep(const std::string& relative) const;
  // The agent added the group `name` to the group file.
  void groupAdded(const std::string& name) const;
  // The agent switched PAM's home-directory creation on.
  void homeCreationEnabled() const;

private:
  void mark(const std::string& relative) const;

  std::string folder_;
  std::string root_;
};

} // namespace quorvex::agent
