// The daemon's start-up and wiring: brings the agent's parts up in a fixed order, hands each the
// parts it uses, serves until SIGTERM or SIGINT, then stops in order (see OrderlyStop).
#pragma once

namespace quorvex::agent {

class Agent {
public:
  // Returns once the daemon has stopped in order, its parts torn down (or ends the process with
  // status 1 when the stop outlasts its bound). Throws when the request server cannot listen or
  // the store cannot be opened.
  void start();
};

} // namespace quorvex::agent
