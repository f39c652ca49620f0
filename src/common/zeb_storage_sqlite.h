// Documents as rows of the table JsonEntry(Name, JsonDocument) in an SQLite database. One
// connection per process, opened by the first SQLite object and kept until the process ends.
#pragma once

#include "zeb_storage.h"

struct sqlite3;

namespace quorvex {

class SQLite : public StorageImpl {
public:
  // Throws std::runtime_error("Database open failed.") when the database cannot be opened; a
  // later construction tries again.
  explicit SQLite(const std::string& path);

  void read(JsonEntry& entry) override;
  void write(const JsonEntry& entry) override;
  void remove(const JsonEntry& entry) override;

  // How long a statement waits for a lock held by another connection before it gives up.
  static constexpr int kBusyTimeoutMs = 5000;

private:
  static void initDB();
  static sqlite3* db_;
};

} // namespace quorvex
