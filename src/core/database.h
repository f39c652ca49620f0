// One open connection to the SQLite database that holds the documents, in the table
// JsonEntry(Name, JsonDocument). The connection is shared by every thread that uses the store
// (SQLite serialises its use); statements are prepared per use.
#pragma once

#include <functional>
#include <mutex>
#include <string>

struct sqlite3;

namespace quorvex {

class Database {
public:
  // Opens the database at path, creating it private to its owner when it does not exist, and
  // creates the table. Throws std::runtime_error("Database open failed.") when it cannot be
  // opened, and one naming the file when it is not a database or is damaged.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs body as one transaction: committed when body returns, rolled back when it (or the
  // commit) fails, so that a reader never sees half of it. Transactions and reads made through
  // run() never interleave on the shared connection. Throws "database statement failed: " and
  // SQLite's reason when the transaction cannot begin or commit, and what body throws.
  void transaction(const std::function<void()>& body);
  // Runs body alone on the connection, outside any other thread's transaction.
  void run(const std::function<void()>& body);

  // How long a statement waits for a lock held by another connection before it gives up.
  static constexpr int kBusyTimeoutMs = 5000;

private:
  void execute(const char* sql);

  sqlite3* db_ = nullptr;
  std::mutex useMutex_;
};

} // namespace quorvex
