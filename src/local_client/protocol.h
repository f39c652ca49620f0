// Numbers shared by the daemon, its local clients and the login-stack modules: the port, the
// request's size, the domain's ids. The requests and replies themselves are in requests.h and
// replies.h, the failures callers act on in failure_kind.h.
#pragma once

#include <chrono>
#include <string_view>

namespace quorvex::agent {

constexpr int BOOST_SERVICE_PORT = 8549;
constexpr std::size_t kMaxRequestBytes = 4096;
// The domain's group: the primary group of every domain user, in look-up replies, the group
// file and the owner group of home directories.
constexpr int kDomainGid = 40000;
// The uids of domain users (both ends included): what the backend's records may carry, and what
// the PAM module takes for a domain account. Uids made up while the backend cannot be reached
// lie from kFirstOfflineUid on.
constexpr unsigned kFirstDomainUid = 50000;
constexpr unsigned kLastDomainUid = 60000;
constexpr unsigned kFirstOfflineUid = 50001;

// How long the NSS module answers a name or number from its own memory before it asks again.
// The daemon has sssd expire its copy of a user only after that long, so that sssd cannot take
// the old answer back from the module.
constexpr std::chrono::seconds kModuleEntryLifetime{1};

} // namespace quorvex::agent
