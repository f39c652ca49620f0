// Whether a server accepts TCP connections: a cheap sign of life that sends nothing, for status
// reports that must not wait as long as a real exchange may.
#pragma once

#include <chrono>
#include <string>

namespace quorvex::agent {

// true when a connection to host (a name or an address) on port is made within `bound`, name
// resolution included; the connection is closed at once. Blocks the calling thread, on an I/O
// context of its own.
bool acceptsConnections(const std::string& host, const std::string& port,
                        std::chrono::milliseconds bound);

} // namespace quorvex::agent
