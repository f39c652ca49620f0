// Where the agent keeps its files and where its daemon listens, for the daemon, zebctl and the
// modules alike: each path is named here and nowhere else.
#pragma once

namespace quorvex::agent {

constexpr const char* kAgentDirectory = "/etc/zeb-agent";
constexpr const char* kConfigPath = "/etc/zeb-agent/zeb-agent.cfg";
constexpr const char* kDatabasePath = "/etc/zeb-agent/zeb-agent.db";
constexpr const char* kLogDirectory = "/etc/zeb-agent/logs";
// The host files as they were before the agent first changed them, for a purge to put back.
constexpr const char* kBeforeJoinDirectory = "/etc/zeb-agent/before-join";
// The folder holding the daemon's socket, and the socket.
constexpr const char* kDaemonSocketFolder = "/run/zeb-agent";
constexpr const char* kDaemonSocketPath = "/run/zeb-agent/socket";

} // namespace quorvex::agent
