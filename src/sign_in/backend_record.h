// The check of a user record the backend sent for a look-up: it must be the user that was asked
// for, with a uid in the domain's range that no local account holds. A record that fails is not
// used at all, so a backend (or anyone answering in its place) cannot hand out a local account's
// uid, or another user's entry, through the name service.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace quorvex::agent {

// What the look-up asked for: a user id in full form ("user@domain") or a uid.
struct LookupKey {
  enum class Kind { UserId, Uid } kind;
  std::string value;
};

// Why the record cannot be used, or nullopt when it can.
std::optional<std::string> backendRecordRefusal(const nlohmann::json& record,
                                                const LookupKey& asked,
                                                const std::set<unsigned long>& localUids);

} // namespace quorvex::agent
