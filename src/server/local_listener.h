// The daemon's listening Unix socket, made by the daemon itself when the service manager does
// not hand one over: its folder made root's and closed to others, a socket file left by an
// earlier run removed, the socket open to every local user (the caller's uid decides what it
// may ask, as on the TCP port).
#pragma once

#include <string>

namespace quorvex::agent {

// Listens on the stream socket at path and returns the listening descriptor (close-on-exec).
// The folder of path is created (0755, root's) when missing; an existing folder must be a
// directory of root's that neither its group nor others may write to, since no client trusts a
// socket in any other. A socket file nobody listens on is removed first; one that is listened on
// is another daemon's and is left alone. Raises std::runtime_error "cannot listen on PATH: why"
// on any failure.
int openLocalListener(const std::string& path);

} // namespace quorvex::agent
