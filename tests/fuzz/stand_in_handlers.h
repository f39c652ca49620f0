// A registry of stand-in handlers for the fuzz targets that reach the dispatch: one per row of
// the daemon's request table, answering at once or not as the daemon's handler of that type does,
// recording every request it is handed and acting on none (no network, no command, no file, no
// state of the daemon). The Install stand-in checks its target as the Install task does before it
// would run apt-get.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::agent {
class HandlerMap;
}

namespace zeb_fuzz {

struct Dispatched {
  std::string type;
  nlohmann::json request;
  // For Install: the package names the target was taken as, nullopt when it was refused.
  std::optional<std::vector<std::string>> installNames;
};

// The registry of stand-ins, one per request type of the daemon's table.
quorvex::agent::HandlerMap& registry();

// The requests the stand-ins were handed since the last clear, in order.
std::vector<Dispatched>& dispatched();

// The reply of the stand-in for type to request.
nlohmann::json standInReply(const std::string& type, const nlohmann::json& request);

// Whether the daemon answers a request of type on the server's own thread: the background tasks
// always, a look-up when its cache can (a look-up by uid stands for one it cannot).
bool answeredAtOnce(const std::string& type, const nlohmann::json& request);

// Sets up what every target that dispatches needs: the log switched on at its finest level with
// its lines discarded.
void initialiseDispatch();

} // namespace zeb_fuzz
