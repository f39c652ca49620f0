// The agent's version, as the package gives it: the daemon reports it, zebctl prints it.
#pragma once

namespace quorvex::agent {

// "MAJOR.MINOR.PATCH", the project's version in the build (CMake's project VERSION). Visible
// outside libzeb-client, for the daemon's main.
__attribute__((visibility("default"))) const char* agentVersion();

} // namespace quorvex::agent
