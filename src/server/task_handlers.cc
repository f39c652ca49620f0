/*
 * Supplies the background tasks' work and a Handler that queues it. taskHandler's Queued handler
 * answers success at once and posts task(msg) through queueTask, whose wrapper catches exceptions
 * so that a failing task is logged and dropped. The work itself runs later on the task queue:
 * runUpdate downloads updates, runInstall validates the target and then runs apt-get update and
 * install, and runTimer sleeps as the request says.
 */
#include "server/task_handlers.h"

#include "core/bounded_json.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/task_queue.h"
#include "link/update_manager.h"
#include "local_client/input_validation.h"

#include <chrono>

namespace quorvex::agent {

void runUpdate() {
  LOG(info) << "zeb-agent is downloading updates for VRX21";
  UpdateManager::downloadUpdates();
  LOG(info) << "zeb-agent finished downloading updates for VRX21";
}

// apt-get runs with the validated names only, each its own argument after "--", so no text of
// the request can become an option or a shell command.
void runInstall(const InstallRequest& request) {
  const auto& target = request.target;
  // installTargets yields nullopt for a target that is not a list of package names; nothing is run
  // then.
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
  // A failed update is logged, but the install still goes ahead with the package lists already
  // present.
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

// The wait ends early when the daemon stops.
void runTimer(const nlohmann::json& msg, TaskQueue& tasks) {
  LOG(trace) << "Executing TimerHandler for msg : " << msg;
  const auto request = TimerRequest::fromJson(msg);
  if (request.seconds) {
    LOG(trace) << "msg contains secs";
    LOG(trace) << "received secs = " << *request.seconds;
  }
  // Hours, then minutes, then seconds are slept in turn; a sleepFor returning false ends the task
  // without the remaining parts. Example: hours 1 and minutes 30 wait 90 minutes unless stopped.
  if (request.hours.value_or(0) != 0 && !tasks.sleepFor(std::chrono::hours(*request.hours))) {
    return;
  }
  if (request.minutes.value_or(0) != 0 && !tasks.sleepFor(std::chrono::minutes(*request.minutes))) {
    return;
  }
  if (request.seconds.value_or(0) != 0) {
    LOG(info) << "Sleeping for " << *request.seconds << " seconds";
    // The last sleep's result is not checked because nothing follows it.
    tasks.sleepFor(std::chrono::seconds(*request.seconds));
  }
}

// A task that fails is logged and dropped; the worker goes on with the next one.
void queueTask(TaskQueue& tasks, const char* name, std::function<void()> task) {
  tasks.post([name, task = std::move(task)]() {
    try {
      task();
    } catch (const std::exception& e) {
      LOG(error) << name << " task dropped: " << e.what();
    }
  });
}

std::unique_ptr<Handler> taskHandler(const char* name, TaskQueue& tasks,
                                     std::function<void(const nlohmann::json&)> task,
                                     bool returned) {
  class Queued : public Handler {
  public:
    Queued(const char* name, TaskQueue& tasks, std::function<void(const nlohmann::json&)> task,
           bool returned)
        : name_(name), tasks_(tasks), task_(std::move(task)), returned_(returned) {}

    nlohmann::json operator()(const nlohmann::json& msg) override {
      LOG(trace) << name_ << "Handler"
                 << " called";
      // The task and the message are copied into the posted closure, so the caller's msg may go
      // away before the task runs.
      queueTask(tasks_, name_, [task = task_, msg] { task(msg); });
      if (returned_) {
        LOG(trace) << name_ << "Handler"
                   << " returned";
      }
      // The reply is success even though the task has only been queued; its failures never reach
      // the caller.
      return Verdict::success().toJson();
    }

  private:
    const char* name_;
    TaskQueue& tasks_;
    std::function<void(const nlohmann::json&)> task_;
    bool returned_;
  };
  return std::make_unique<Queued>(name, tasks, std::move(task), returned);
}

} // namespace quorvex::agent
