// The requests that start background work: Update, Install, Timer, ConnectWebsocket. Each is
// answered {"status": true} at once and its work queued on the serial task queue, where tasks run
// one after the other in posting order; the request is read there, so that a bad member is the
// task's failure (logged, the task dropped), never the caller's.
#pragma once

#include "core/client_export.h"
#include "local_client/requests.h"
#include "server/service_handlers.h"

#include <functional>
#include <memory>

namespace quorvex::agent {

class TaskQueue;

// A handler that queues task(msg) on the queue, as the named request's handler ("Update" ...);
// with `returned`, its trace line at the end too.
std::unique_ptr<Handler> taskHandler(const char* name, TaskQueue& tasks,
                                     std::function<void(const nlohmann::json&)> task,
                                     bool returned = false);

// The tasks' work, on the task queue.
// Downloads pending operating-system updates.
ZEB_EXPORT void runUpdate();
// apt-get with the target's package names, or nothing for a target that is no such list.
ZEB_EXPORT void runInstall(const InstallRequest& request);
// Holds the task queue's thread as long as the Timer request in msg says, or until a stop.
void runTimer(const nlohmann::json& msg, TaskQueue& tasks);

// Queues a task as the named request's handler does (a failure dropped and logged).
ZEB_EXPORT void queueTask(TaskQueue& tasks, const char* name, std::function<void()> task);

} // namespace quorvex::agent
