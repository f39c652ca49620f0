#include "server/task_handlers.h"

#include "core/bounded_json.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/task_queue.h"
#include "link/network_manager.h"
#include "link/update_manager.h"
#include "local_client/input_validation.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorvex::agent {

namespace {

const nlohmann::json kAccepted = {{"status", true}};

void runUpdate() {
  LOG(info) << "zeb-agent is downloading updates for VRX21";
  UpdateManager::downloadUpdates();
  LOG(info) << "zeb-agent finished downloading updates for VRX21";
}

// apt-get runs with the validated names only, each its own argument after "--", so no text of
// the request can become an option or a shell command.
void runInstall(const nlohmann::json& msg) {
  const auto target = stringMember(msg, "target");
  const auto names = installTargets(target);
  // The target comes from the backend and may be a megabyte long: logged cut.
  const auto shown = cutForLog(target);
  if (!names) {
    LOG(error) << "zeb-agent refuses to install " << logExcerpt(nlohmann::json(target))
               << ": not a list of package names";
    return;
  }
  LOG(info) << "zeb-agent is installing " << shown;
  const CommandOptions options{{"DEBIAN_FRONTEND=noninteractive"}, /*discardOutput=*/true};
  const int updateStatus = CommandRunner::run({"apt-get", "update"}, options);
  if (updateStatus != 0) {
    LOG(error) << "apt-get update failed with status " << updateStatus;
  }
  std::vector<std::string> install = {"apt-get", "install", "-y", "--"};
  install.insert(install.end(), names->begin(), names->end());
  const int status = CommandRunner::run(install, options);
  if (status != 0) {
    LOG(error) << "zeb-agent failed installing " << shown << ": apt-get install status " << status;
    return;
  }
  LOG(info) << "zeb-agent finished installing " << shown;
}

void runConnectWebsocket(NetworkManager& network) {
  if (network.getServerConnected()) {
    LOG(info) << "zeb-agent is connected to the websocket";
    return;
  }
  LOG(info) << "zeb-agent is connecting to a websocket";
  network.resetWebsocketClient();
  network.getWebsocketClient().start();
}

// A duration member: absent is 0; anything but a whole number from 0 to 2^32-1 is refused.
std::uint32_t duration(const nlohmann::json& msg, const char* key) {
  const auto it = msg.find(key);
  if (it == msg.end()) {
    return 0;
  }
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error(std::string("Timer member \"") + key +
                             "\" is not a whole number of 32 bits");
  }
  return it->get<std::uint32_t>();
}

// The wait ends early when the daemon stops.
void runTimer(const nlohmann::json& msg, TaskQueue& tasks) {
  LOG(trace) << "Executing TimerHandler for msg : " << msg;
  const auto hours = duration(msg, "hrs");
  const auto minutes = duration(msg, "mins");
  std::uint32_t seconds = 0;
  if (msg.contains("secs")) {
    LOG(trace) << "msg contains secs";
    seconds = duration(msg, "secs");
    LOG(trace) << "received secs = " << seconds;
  }
  if (hours != 0 && !tasks.sleepFor(std::chrono::hours(hours))) {
    return;
  }
  if (minutes != 0 && !tasks.sleepFor(std::chrono::minutes(minutes))) {
    return;
  }
  if (seconds != 0) {
    LOG(info) << "Sleeping for " << seconds << " seconds";
    tasks.sleepFor(std::chrono::seconds(seconds));
  }
}

// A task that fails is logged and dropped; the worker goes on with the next one.
template <typename Body> auto guarded(const char* name, Body body) {
  return [name, body = std::move(body)]() {
    try {
      body();
    } catch (const std::exception& e) {
      LOG(error) << name << " task dropped: " << e.what();
    }
  };
}

} // namespace

nlohmann::json UpdateHandler::operator()(const nlohmann::json&) {
  LOG(trace) << "UpdateHandler"
             << " called";
  tasks_.post(guarded("Update", runUpdate));
  LOG(trace) << "UpdateHandler"
             << " returned";
  return kAccepted;
}

nlohmann::json InstallHandler::operator()(const nlohmann::json& msg) {
  LOG(trace) << "InstallHandler"
             << " called";
  tasks_.post(guarded("Install", [msg] { runInstall(msg); }));
  LOG(trace) << "InstallHandler"
             << " returned";
  return kAccepted;
}

nlohmann::json ConnectWebsocketHandler::operator()(const nlohmann::json&) {
  LOG(trace) << "ConnectWebsocketHandler"
             << " called";
  tasks_.post(guarded("ConnectWebsocket", [this] { runConnectWebsocket(network_); }));
  return kAccepted;
}

nlohmann::json TimerHandler::operator()(const nlohmann::json& msg) {
  LOG(trace) << "TimerHandler"
             << " called";
  tasks_.post(guarded("Timer", [&tasks = tasks_, msg] { runTimer(msg, tasks); }));
  return kAccepted;
}

} // namespace quorvex::agent
