// A registry of stand-in handlers for the fuzz targets that reach the dispatch: one per request
// type, answering at once or on a worker as the daemon's handler of that type does, recording
// every request it is handed and acting on none (no network, no command, no file, no state of
// the daemon). The Install stand-in checks its target as the Install task does before it would
// run apt-get.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zeb_fuzz {

struct Dispatched {
  std::string type;
  nlohmann::json request;
  // For Install: the package names the target was taken as, nullopt when it was refused.
  std::optional<std::vector<std::string>> installNames;
};

// Whether type is one of the ten request types.
bool isRequestType(const std::string& type);

// The requests the stand-ins were handed since the last clear, in order.
std::vector<Dispatched>& dispatched();

// The reply of the stand-in for type to request.
nlohmann::json standInReply(const std::string& type, const nlohmann::json& request);

// Whether the daemon's handler of type answers a request on the server's own thread.
bool answeredAtOnce(const std::string& type, const nlohmann::json& request);

// Sets up what every target that dispatches needs: the log switched on at its finest level with
// its lines discarded.
void initialiseDispatch();

} // namespace zeb_fuzz
