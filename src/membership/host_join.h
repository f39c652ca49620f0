// The host side of a join, done whole or not at all: every file a step is about to change is
// remembered first, and when a step fails the files already changed are put back.
#pragma once

#include "membership/host_configuration.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {

class HostJoin {
public:
  explicit HostJoin(HostConfiguration host = HostConfiguration());

  // Home creation, sssd.conf, gdm3, polkit and the group line, then sssd restarted. When a step
  // throws, undoes the earlier ones and rethrows.
  void apply(const std::string& domain);
  // Puts back every file apply changed, as it was, and restarts sssd if it was restarted.
  // Failures are logged: the caller is already handling another one.
  void undo() noexcept;

  // For a joined machine at start: writes the join's files that are missing (sssd.conf, the
  // polkit file, the group line), logging each, and restarts sssd when its file was missing.
  static void repair(const HostConfiguration& host, const std::string& domain);

private:
  struct SavedFile {
    std::string path;
    std::optional<std::string> content; // nullopt: there was no file
    mode_t mode = 0;
  };

  // Remembers the file at the path under the root as it is, to undo this join and, the first
  // time, for a purge (HostRecord).
  void save(const char* relative);
  void applySteps(const std::string& domain);
  static void restore(const SavedFile& file);

  HostConfiguration host_;
  std::vector<SavedFile> saved_;
  std::optional<std::string> addedGroup_;
  bool sssdRestarted_ = false;
};

} // namespace quorvex::agent
