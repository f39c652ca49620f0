#include "daemon/agent.h"

#include <cstdio>
#include <exception>

int main() {
  try {
    quorvex::agent::Agent agent;
    agent.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeb-agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
