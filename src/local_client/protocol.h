// Names shared by the daemon, its local clients and the login-stack modules: the port, the
// request types and the fixed failure texts of the local request protocol.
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

namespace request_type {
constexpr std::string_view Join = "Join";
constexpr std::string_view Disjoin = "Disjoin";
constexpr std::string_view Login = "Login";
constexpr std::string_view Logout = "Logout";
constexpr std::string_view Lookup = "Lookup";
constexpr std::string_view Update = "Update";
constexpr std::string_view ConnectWebsocket = "ConnectWebsocket";
constexpr std::string_view Timer = "Timer";
constexpr std::string_view Install = "Install";
constexpr std::string_view OpenSession = "OpenSession";
constexpr std::string_view Status = "Status";
constexpr std::string_view Users = "Users";
constexpr std::string_view Forget = "Forget";
} // namespace request_type

// The "reason" member of a Forget request; without it, an administrator asked.
namespace forget_reason {
constexpr std::string_view Revoked = "revoked";
} // namespace forget_reason

namespace failure_text {
constexpr std::string_view NoType = "ERROR : does not contain \"type\" in the msg";
constexpr std::string_view Malformed = "malformed request";
constexpr std::string_view PermissionDenied = "permission denied";
constexpr std::string_view NetworkDisconnected = "networkDisconnected";
constexpr std::string_view ExceedMaxLoginCount = "exceedMaxLoginCount";
constexpr std::string_view ResolveError = "resolve_error";
constexpr std::string_view Timeout = "timeout";
constexpr std::string_view TooManySignIns = "too many sign-in attempts";
// A look-up the backend must answer found every thread that asks it busy until its wait ran out;
// the NSS module tells its caller to try again later rather than that there is no such user.
constexpr std::string_view LookupsBusy = "look-ups busy: try again";
} // namespace failure_text

} // namespace quorvex::agent
