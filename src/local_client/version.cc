#include "local_client/version.h"

namespace quorvex::agent {

// ZEB_AGENT_VERSION is given to this file alone by the build, from the project's version.
const char* agentVersion() {
  return ZEB_AGENT_VERSION;
}

} // namespace quorvex::agent
