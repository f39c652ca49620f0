// The request each of zebctl's plain commands sends: join, leave, lookup, update, install,
// forget, send.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorvex::zebctl {

// The request args (the command and its arguments) ask for; throws UsageError when they do not
// make one. join asks for the password (see readPassword).
nlohmann::json buildRequest(const std::vector<std::string>& args);

// Throws UsageError unless the command in args[0] has exactly `count` arguments.
void expectArguments(const std::vector<std::string>& args, std::size_t count);

} // namespace quorvex::zebctl
