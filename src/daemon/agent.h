// The daemon's start-up and wiring: brings the agent's parts up in a fixed order, hands each the
// parts it uses, then serves for the rest of the process's life.
#pragma once

namespace quorvex::agent {

class Agent {
public:
  // Does not return while the daemon runs. Throws when the request server cannot listen or the
  // store cannot be opened.
  void start();
};

} // namespace quorvex::agent
