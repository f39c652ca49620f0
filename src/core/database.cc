#include "core/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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

// SQLite's own check of the file's structure; it reads every page, a few milliseconds for the
// agent's store.
bool passesQuickCheck(sqlite3* db) {
  bool ok = false;
  sqlite3_exec(
      db, "PRAGMA quick_check",
      [](void* result, int, char** values, char**) {
        *static_cast<bool*>(result) = values[0] != nullptr && std::string(values[0]) == "ok";
        return 1; // the first row says it
      },
      &ok, nullptr);
  return ok;
}

} // namespace

Database::Database(const std::string& path) {
  restrictFile(path);
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    sqlite3_close(db_);
    throw std::runtime_error("Database open failed.");
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  const int rc = sqlite3_exec(
      db_, "CREATE TABLE IF NOT EXISTS JsonEntry(Name TEXT PRIMARY KEY, JsonDocument TEXT)",
      nullptr, nullptr, nullptr);
  // A damaged store must not read as an empty one: the daemon would take the machine for one
  // never joined and join again.
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || !passesQuickCheck(db_)) {
    const std::string reason = rc == SQLITE_OK ? "its content is damaged" : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw std::runtime_error("cannot use the store " + path + ": " + reason);
  }
}

Database::~Database() {
  sqlite3_close(db_);
}

void Database::execute(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(std::string("database statement failed: ") + sqlite3_errstr(rc));
  }
}

// IMMEDIATE takes the write lock at once: a transaction that could not write is refused before
// it has changed anything.
void Database::transaction(const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(useMutex_);
  execute("BEGIN IMMEDIATE");
  try {
    body();
    execute("COMMIT");
  } catch (...) {
    // A failed COMMIT may already have ended the transaction; then there is nothing to undo.
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

void Database::run(const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(useMutex_);
  body();
}

} // namespace quorvex
