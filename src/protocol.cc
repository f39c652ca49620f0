/*
 * Reports whether a request type is one of nine privileged types by comparing it to each in turn;
 * any other type, such as Login or Lookup, is not privileged.
 */
#include "protocol.h"

namespace quorvex::agent {

bool isPrivilegedType(std::string_view type) {
  static constexpr std::string_view privileged[] = {
      request_type::Join,        request_type::Disjoin, request_type::Update,
      request_type::Install,     request_type::Timer,   request_type::ConnectWebsocket,
      request_type::OpenSession, request_type::Logout,  request_type::Status};
  for (const auto name : privileged) {
    if (type == name) {
      return true;
    }
  }
  return false;
}

} // namespace quorvex::agent
