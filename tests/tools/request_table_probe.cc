// Prints the daemon's request table as one JSON array of {"type", "rootOnly"}, so that the
// system tests send every request type the daemon serves without a list of their own.
#include "server/request_table.h"

#include <nlohmann/json.hpp>

#include <iostream>

int main() {
  auto table = nlohmann::json::array();
  for (const auto& type : quorvex::agent::requestTable()) {
    table.push_back(
        {{"type", type.name}, {"rootOnly", type.sender == quorvex::agent::Sender::Root}});
  }
  std::cout << table.dump() << "\n";
  return 0;
}
