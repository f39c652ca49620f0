/*
 * Parses the backend's reply within the size bound for outside text, and stamps an object record
 * with the domain name and kDomainGid.
 */
#include "sign_in/lookup_record.h"

#include "core/bounded_json.h"
#include "local_client/protocol.h"

namespace quorvex::agent {

nlohmann::json lookupRecordOf(const std::string& body, const std::string& domain) {
  auto record = parseBoundedJsonOrThrow(body, kMaxPeerTextBytes, "the backend's reply");
  // A reply that is not an object is returned unchanged, for the caller to judge.
  if (record.is_object()) {
    record["domain"] = domain;
    record["gid"] = kDomainGid;
  }
  return record;
}

} // namespace quorvex::agent
