// The user record of the backend's answer to a user look-up, as the login manager takes it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvex::agent {

// The record in body, the backend's reply text, with "domain" and the domain's "gid" set when it
// is an object. Throws when body is not JSON within the limits of outside text. Whether the record
// may be used at all is for backendRecordRefusal to say.
nlohmann::json lookupRecordOf(const std::string& body, const std::string& domain);

} // namespace quorvex::agent
