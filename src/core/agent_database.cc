#include "core/agent_database.h"

#include "core/database.h"
#include "local_client/paths.h"

#include <mutex>

namespace quorvex::agent {

quorvex::Database& openAgentDatabase() {
  static std::mutex opening;
  // Never closed: threads may use the store until the process ends.
  static quorvex::Database* database = nullptr;
  std::lock_guard<std::mutex> lock(opening);
  if (database == nullptr) {
    database = new quorvex::Database(kDatabasePath);
  }
  return *database;
}

} // namespace quorvex::agent
