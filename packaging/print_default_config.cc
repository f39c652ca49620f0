// Prints the configuration the daemon writes when it finds none, byte for byte: the package
// installs it so that an administrator has the file to edit before the daemon's first start.
#include "core/context.h"

#include <iostream>

int main() {
  std::cout << quorvex::agent::AgentContext::defaults().dump(2);
  return std::cout.good() ? 0 : 1;
}
