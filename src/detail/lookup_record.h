// The user record of the backend's answer to a user look-up, as the login manager takes it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvex::agent {

// The record in body, the backend's reply text, with "domain" and the domain's "gid" set. Throws
// when body is not JSON within the limits of outside text, or not a user record: an object whose
// "userId" is a string and whose "uid"."id" is an integer, the members the login manager caches.
nlohmann::json lookupRecordOf(const std::string& body, const std::string& domain);

} // namespace quorvex::agent
