// A command line zebctl cannot act on: the usage text follows the message, and the exit status
// is kUsage.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvex::zebctl {

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The usage text, as --help prints it.
extern const char* const kUsageText;

} // namespace quorvex::zebctl
