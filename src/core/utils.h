// Facts about the host: its machine id, host name, addresses and OS release.
#pragma once

#include <string>

namespace quorvex::agent {

// The machine id from /etc/machine-id (cached after the first successful read). A host without
// a readable file cannot run the agent: the process ends with a message and status 1.
std::string get_machine_id();
// The host name (cached). Failure ends the process like get_machine_id.
std::string get_hostname();
// VERSION_ID of /etc/os-release without its quotes; "" when absent, "Unknown" without the file.
std::string get_osversion();
// Every non-loopback IPv4 address, separated by one space; "Unkown IP" when there is none.
std::string get_hostip();
// Prints the text on standard error and ends the process with status 1.
[[noreturn]] void fatalExit(const std::string& text);

namespace detail {
// The uncached readers behind the functions above, with the file as a parameter.
std::string readMachineId(const char* path);
std::string readOsVersion(const char* path);
} // namespace detail

} // namespace quorvex::agent
