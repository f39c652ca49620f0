// zebctl check: the login stack as installed, step by step, from sssd's configuration to the
// daemon's port. Each step is a small function in one table; the run prints one line per step.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quorvex::zebctl {

struct CheckOutcome {
  bool passed;
  // What was found: shown in brackets after a step that passed, after a colon after one that
  // failed.
  std::string detail;
};

struct LoginStackCheck {
  const char* what;
  CheckOutcome (*run)();
};

// The steps, in the order they run.
const std::vector<LoginStackCheck>& loginStackChecks();

// Runs every step and prints "ok   <what>" or "FAIL <what>: <detail>" for each; kSucceeded
// when every step passed, kFailed otherwise.
int runLoginStackChecks(std::ostream& out);

} // namespace quorvex::zebctl
