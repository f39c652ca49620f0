#include "link/update_manager.h"

#include "core/command_runner.h"
#include "core/log.h"

#include <sys/wait.h>

namespace quorvex::agent {

int UpdateManager::downloadUpdates() {
  LOG(trace) << "downloadUpdates"
             << " called\n";
  // The command's output is of no use to the agent and must not mix with its log.
  const int status =
      CommandRunner::run({"pkcon", "--only-download", "update"}, {{}, /*discardOutput=*/true});
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : 0;
  if (!exited || (code != 0 && code != 5)) {
    LOG(error) << "Failed with command 'pkcon --only-download update'. Failed with error = "
               << status;
  }
  return code;
}

} // namespace quorvex::agent
