// Checks on text that comes from a request or from the server before it may reach a path, a
// command line, a URL path or a system file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {

// 1 to 64 characters from [A-Za-z0-9._-], not starting with '-' or '.'.
bool isValidDomainName(const std::string& name);
// 1 to 256 bytes from [A-Za-z0-9._@+-], not starting with '-', not "." or "..".
bool isValidUserName(const std::string& name);
// A user name in full form, "user@domain": a valid user name with one "@", a non-empty name
// before it and a valid domain name after it.
bool isValidQualifiedUserName(const std::string& name);
// Decimal digits only, a value that fits in 32 bits.
bool isValidUid(const std::string& uid);
// Package names separated by single spaces, each [a-z0-9][a-z0-9+.-]+ with an optional
// "=version" or "/release"; the names one by one, or nullopt when the text is not such a list.
std::optional<std::vector<std::string>> installTargets(const std::string& text);

} // namespace quorvex::agent
