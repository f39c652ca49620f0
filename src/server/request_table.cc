/*
 * Finds a request table row by name with a linear scan, and gives a row's index.
 */
#include "server/request_table.h"

namespace quorvex::agent {

const RequestType* findRequestType(std::string_view name) {
  for (const auto& type : requestTable()) {
    if (type.name == name) {
      return &type;
    }
  }
  return nullptr;
}

std::size_t rowIndex(const RequestType& row) {
  // Only meaningful for a reference into requestTable() itself.
  return static_cast<std::size_t>(&row - requestTable().data());
}

} // namespace quorvex::agent
