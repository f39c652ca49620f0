// The NSS module's exchange with the daemon: the Lookup requests it sends, the record it reads
// from a reply, and the exchange itself, handed to each database as a function so that the
// databases are tested with a stand-in.
#pragma once

#include "nss/nss_status.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvex::agent {

// The Lookup requests: by name, and by number (a uid or gid) as a decimal string under "uid".
nlohmann::json lookupByName(const std::string& name);
nlohmann::json lookupByNumber(unsigned number);

// The record of a Lookup reply: its "status" member when that is anything but false; nullopt
// when the reply has no "status" or the daemon found nobody.
std::optional<nlohmann::json> recordOfReply(const nlohmann::json& reply);

// What a reply without a record tells the caller: Unavailable when the daemon's look-ups were
// busy (the caller may ask again later), NotFound for anything else.
NssOutcome outcomeWithoutRecord(const nlohmann::json& reply);

// Sends one request and returns the reply; nullopt when the daemon cannot be reached, does not
// answer in time or breaks the exchange.
using Exchange = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

// An exchange with the daemon, on its socket or else its port, over the connection a root process
// keeps to it (KeptConnection) or a connection per request in any other; nothing printed.
Exchange daemonExchange();

// Whether name may be asked of the daemon at all (the daemon's own rule for user names).
bool isAskableName(const char* name);

} // namespace quorvex::agent
