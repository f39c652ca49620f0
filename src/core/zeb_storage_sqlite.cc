#include "core/zeb_storage_sqlite.h"

#include "core/database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace quorvex {

namespace {

// Schema changes are retried a few times; lock waits are bounded by the busy timeout.
constexpr int kMaxAttempts = 3;

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Prepares sql, binds the name (and the document text, when given) and steps once. onRow sees
// the statement when the step yields a row. A statement that fails (a full disk, a read-only
// file, an I/O error, a lock held beyond the busy timeout) throws "database statement failed: "
// and SQLite's reason: nothing was written, and the caller must know it.
template <typename OnRow>
void runStatement(sqlite3* db, const char* sql, const std::string& name, const std::string* text,
                  OnRow&& onRow) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Statement s;
    rc = sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr);
    if (rc != SQLITE_OK) {
      continue;
    }
    sqlite3_bind_text(s.stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (text != nullptr) {
      sqlite3_bind_text(s.stmt, 2, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) {
      onRow(s.stmt);
    }
    if (rc != SQLITE_SCHEMA && rc != SQLITE_BUSY) {
      break;
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string("database statement failed: ") + sqlite3_errstr(rc));
  }
}

} // namespace

SQLite::SQLite(const Database& database) : db_(database.handle()) {}

void SQLite::read(JsonEntry& entry) {
  nlohmann::json document;
  runStatement(db_, "SELECT JsonDocument FROM JsonEntry WHERE Name = ?", entry.name, nullptr,
               [&document](sqlite3_stmt* stmt) {
                 const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                 const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
                 document = nlohmann::json::parse(text == nullptr ? std::string()
                                                                  : std::string(text, size),
                                                  nullptr, true, false);
               });
  entry.document = std::move(document);
  // The daemon reads its documents once and then keeps them in memory: the pages SQLite cached
  // for the read would only take room.
  sqlite3_db_release_memory(db_);
}

void SQLite::write(const JsonEntry& entry) {
  const std::string text = entry.document.dump();
  runStatement(db_, "INSERT OR REPLACE INTO JsonEntry(Name, JsonDocument) VALUES(?, ?)", entry.name,
               &text, [](sqlite3_stmt*) {});
}

void SQLite::remove(const JsonEntry& entry) {
  runStatement(db_, "DELETE FROM JsonEntry WHERE Name = ?", entry.name, nullptr,
               [](sqlite3_stmt*) {});
}

} // namespace quorvex
