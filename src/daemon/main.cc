/*
 * Prints the version for a lone --version argument; otherwise runs the agent until it stops,
 * printing any escaping exception to stderr and exiting with status 1.
 */
#include "daemon/agent.h"
#include "local_client/version.h"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zeb-agent %s\n", quorvex::agent::agentVersion());
    return 0;
  }
  try {
    quorvex::agent::Agent agent;
    agent.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeb-agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
