// Reading a whole file as text: kept apart from the host helpers so that the local client,
// which reads the kernel's socket tables, needs nothing else of the agent.
#pragma once

#include <optional>
#include <string>

namespace quorvex::agent {

// The whole content of a file; nullopt when it cannot be opened.
std::optional<std::string> readTextFile(const std::string& path);

} // namespace quorvex::agent
