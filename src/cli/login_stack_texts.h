// Reading the login stack's configuration texts as glibc and libpam read them: which services a
// database line of nsswitch.conf names, which modules a PAM stack names. Pure functions.
#pragma once

#include <string>

namespace quorvex::zebctl {

// Whether the "database:" line of an nsswitch.conf text names the service (actions in brackets
// and comments aside).
bool nsswitchNamesService(const std::string& text, const std::string& database,
                          const std::string& service);

// Whether a line of a PAM stack text that is not a comment names the module (as "name.so" or by
// a path ending in it).
bool pamStackNamesModule(const std::string& text, const std::string& module);

} // namespace quorvex::zebctl
