// The host side of a join, done whole or not at all: every file a step is about to change is
// remembered first, with what the record for a purge (HostRecord) holds about it, and when a
// step fails the files already changed and their record are put back.
#pragma once

#include "membership/host_configuration.h"
#include "membership/host_record.h"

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
    HostFileState state;
    HostRecord::Entry record;
  };

  // Remembers the file at the path under the root as it is, and its record, to undo this join.
  void save(const char* relative);
  void restore(const SavedFile& file) const;
  void applySteps(const std::string& domain);

  HostConfiguration host_;
  std::vector<SavedFile> saved_;
  std::optional<std::string> addedGroup_;
  HostRecord::Entry groupRecord_;
  bool sssdRestarted_ = false;
};

} // namespace quorvex::agent
