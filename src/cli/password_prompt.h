// Reading the password of a command: typed without echo on a terminal, whose settings are put
// back even when a signal ends the program meanwhile; otherwise the first line of standard input.
#pragma once

#include <optional>
#include <string>

namespace quorvex::zebctl {

// The password without its line end; nullopt at the end of input. The prompt goes to standard
// error, and only on a terminal.
std::optional<std::string> readPassword(const std::string& prompt);

} // namespace quorvex::zebctl
