// Documents as rows of the table JsonEntry(Name, JsonDocument) in an SQLite database, through a
// connection opened by its owner (Database).
#pragma once

#include "core/zeb_storage.h"

struct sqlite3;

namespace quorvex {

class Database;

class SQLite : public StorageImpl {
public:
  // The database must stay open while this object is used.
  explicit SQLite(const Database& database);

  void read(JsonEntry& entry) override;
  void write(const JsonEntry& entry) override;
  void remove(const JsonEntry& entry) override;

private:
  sqlite3* db_;
};

} // namespace quorvex
