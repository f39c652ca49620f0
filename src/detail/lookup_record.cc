#include "detail/lookup_record.h"

#include "bounded_json.h"
#include "protocol.h"

#include <stdexcept>

namespace quorvex::agent {

namespace {

// A reply without these is no user's, whatever else it holds: taken as it is, an empty object
// would pass for the domain's group, and a uid that is not an integer has no exact value.
bool isUserRecord(const nlohmann::json& record) {
  const auto userId = record.find("userId");
  const auto uid = record.find("uid");
  return userId != record.end() && userId->is_string() && uid != record.end() && uid->is_object() &&
         uid->contains("id") && (*uid)["id"].is_number_integer();
}

} // namespace

nlohmann::json lookupRecordOf(const std::string& body, const std::string& domain) {
  auto record = parseBoundedJsonOrThrow(body, kMaxPeerTextBytes, "the backend's reply");
  if (!isUserRecord(record)) {
    throw std::runtime_error("the backend's reply is not a user record");
  }
  record["domain"] = domain;
  record["gid"] = kDomainGid;
  return record;
}

} // namespace quorvex::agent
