/*
 * Parses the backend's reply within the outside-text limit; an object gets the domain and its gid
 * set, anything else returns unchanged.
 */
#include "detail/lookup_record.h"

#include "bounded_json.h"
#include "protocol.h"

namespace quorvex::agent {

nlohmann::json lookupRecordOf(const std::string& body, const std::string& domain) {
  auto record = parseBoundedJsonOrThrow(body, kMaxPeerTextBytes, "the backend's reply");
  if (record.is_object()) {
    record["domain"] = domain;
    record["gid"] = kDomainGid;
  }
  return record;
}

} // namespace quorvex::agent
