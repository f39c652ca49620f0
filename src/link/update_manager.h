// Downloads the operating system's pending package updates without installing them.
#pragma once

namespace quorvex::agent {

class UpdateManager {
public:
  // Runs "pkcon --only-download update" and returns its exit status (0 when it did not exit
  // normally). Exit statuses 0 and 5 (nothing to do) count as success; anything else is logged
  // at error with the wait status.
  static int downloadUpdates();
};

} // namespace quorvex::agent
