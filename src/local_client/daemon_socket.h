// The daemon's Unix socket as its local clients see it: where it is, whether what is there may be
// trusted with a request, and who holds the other end of a connection to it.
//
// The kernel names a Unix socket's peer (SO_PEERCRED), and only root can put a socket in a
// folder that is root's and writable by nobody else: together they prove the daemon, with no
// question to the kernel's socket tables and no port that another user could take first.
#pragma once

#include "local_client/paths.h"

#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

namespace quorvex::agent {

// What a client finds at the socket's path, before it connects.
enum class SocketPlace {
  Trusted,   // a socket file of root's, in a folder of root's that nobody else may write to
  Absent,    // no folder or no file there: the daemon does not listen on a socket
  Untrusted, // something is there that only another user could have put or replaced
};

struct SocketPlaceCheck {
  SocketPlace place;
  // Why the place is not Trusted (empty when it is).
  std::string reason;
};

// Examines the folder of `path` and the file at `path` without following a symbolic link: both
// must be root's, the folder a directory that neither its group nor others may write to, the file
// a socket.
SocketPlaceCheck checkSocketPlace(const std::string& path);

// The same check of the folder of `path` alone.
SocketPlaceCheck checkSocketFolder(const std::string& path);

// The address of the socket at path; nullopt when the path is too long for one.
std::optional<sockaddr_un> socketAddress(const std::string& path);

// The uid of the process that holds the other end of the connected Unix socket fd (for a client,
// the one that made the listening socket); nullopt when the kernel does not say.
std::optional<uid_t> peerUid(int fd);

} // namespace quorvex::agent
