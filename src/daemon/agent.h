// The daemon's start-up: brings the agent up in a fixed order, then serves for the rest of the
// process's life.
#pragma once

namespace quorvex::agent {

class Agent {
public:
  // Does not return while the daemon runs. Throws when the request server cannot listen.
  void start();
};

} // namespace quorvex::agent
