#include "database.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvex {

namespace {

constexpr mode_t kDatabaseMode = 0600;

// The database holds tokens and password verifiers: create it private and tighten an existing
// file, before SQLite opens it (its journals take the database file's mode).
void restrictFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kDatabaseMode);
  if (fd >= 0) {
    ::fchmod(fd, kDatabaseMode);
    ::close(fd);
  }
}

} // namespace

Database::Database(const std::string& path) {
  restrictFile(path);
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    sqlite3_close(db_);
    throw std::runtime_error("Database open failed.");
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_exec(db_,
               "CREATE TABLE IF NOT EXISTS JsonEntry(Name TEXT PRIMARY KEY, JsonDocument TEXT)",
               nullptr, nullptr, nullptr);
}

Database::~Database() {
  sqlite3_close(db_);
}

} // namespace quorvex
