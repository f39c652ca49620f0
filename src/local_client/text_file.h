// Reading a whole file as text, writing a whole text to a descriptor, and the folder of a path:
// kept apart from the host helpers so that the local client, which reads the kernel's socket
// tables and checks the daemon's socket folder, needs nothing else of the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvex::agent {

// The whole content of a file; nullopt when it cannot be opened.
std::optional<std::string> readTextFile(const std::string& path);

// Writes all of text to fd, going on after an interrupted or partial write; false when a write
// fails.
bool writeAll(int fd, std::string_view text);

// The folder a path is in: "." for a bare name, "/" for a name at the root.
std::string folderOf(const std::string& path);

} // namespace quorvex::agent
