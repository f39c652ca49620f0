// Facts about the host (machine id, host name, addresses, OS release) and small text helpers.
#pragma once

#include "local_client/text_file.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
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
// Percent-escapes every byte but ASCII letters, digits and "-._~".
std::string urlEncode(const std::string& text);
// Decodes the middle part of a token (text after the first '.') from standard base64.
std::string base64_decode(const std::string& token);
// Logs a JSON value at trace, indented by two spaces.
void print_json(const nlohmann::json& value);

// The wall-clock time in whole seconds since the epoch: the form times are stored and reported in.
std::int64_t secondsSinceEpoch();

// Prints the text on standard error and ends the process with status 1.
[[noreturn]] void fatalExit(const std::string& text);

namespace detail {
// The uncached readers behind the functions above, with the file as a parameter.
std::string readMachineId(const char* path);
std::string readOsVersion(const char* path);
} // namespace detail

} // namespace quorvex::agent
