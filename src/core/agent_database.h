// The daemon's one connection to its document store, shared by every use of the store.
#pragma once

#include "core/client_export.h"

namespace quorvex {
class Database;
} // namespace quorvex

namespace quorvex::agent {

// The connection to the store at kDatabasePath, opened by the first call and kept until the
// process ends. Throws "Database open failed." when the store cannot be opened; the next call
// tries again.
ZEB_EXPORT quorvex::Database& openAgentDatabase();

} // namespace quorvex::agent
