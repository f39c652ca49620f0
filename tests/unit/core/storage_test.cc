// The document store: the SQLite back end on a connection of the test's own, and the text-file
// back end used for the configuration.
#include "../test_support.h"
#include "core/database.h"
#include "core/zeb_storage.h"
#include "core/zeb_storage_file.h"
#include "core/zeb_storage_sqlite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::Database;
using quorvex::ReadWriter;
using quorvex::SQLite;
using quorvex::TextFile;
using zeb_test::fileMode;
using zeb_test::readFile;
using zeb_test::TempDir;
using zeb_test::writeFile;

// A second connection to the store's database file, for looking at rows and planting bad ones.
class Peek {
public:
  // Opens the file read-write without SQLITE_OPEN_CREATE, so a path with no database makes the
  // constructor throw instead of creating an empty file.
  explicit Peek(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    // A five-second busy timeout lets this second connection wait for the store's connection to
    // release its lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Peek() { sqlite3_close(db_); }
  // Copies are deleted because each copy would close the same handle in its destructor.
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // Stays -1 only if the query yields no row; COUNT(*) always yields one, so a name with no row
  // gives 0, which is what the removal test expects.
  long long rowCount(const std::string& name) {
    long long count = -1;
    query("SELECT COUNT(*) FROM JsonEntry WHERE Name = ?", name, nullptr,
          [&count](sqlite3_stmt* stmt) { count = sqlite3_column_int64(stmt, 0); });
    return count;
  }

  // A missing row reads "<no row>" and a SQL NULL column reads "<null>", so either shows up
  // plainly in a failed comparison instead of as an empty string.
  std::string storedText(const std::string& name) {
    std::string text = "<no row>";
    query("SELECT JsonDocument FROM JsonEntry WHERE Name = ?", name, nullptr,
          [&text](sqlite3_stmt* stmt) {
            const auto* chars = sqlite3_column_text(stmt, 0);
            text = chars == nullptr ? "<null>" : reinterpret_cast<const char*>(chars);
          });
    return text;
  }

  // Writes the text exactly as given, bypassing the store's own serialisation, so a test can plant
  // a row that is not JSON; an insert returns no row, hence the empty callback.
  void plant(const std::string& name, const std::string& text) {
    query("INSERT OR REPLACE INTO JsonEntry(Name, JsonDocument) VALUES(?, ?)", name, &text,
          [](sqlite3_stmt*) {});
  }

private:
  // Binds name as parameter 1 and, only when text is given, text as parameter 2; SQLITE_TRANSIENT
  // makes SQLite copy both strings. It steps once, so onRow sees at most the first row. The
  // statement is finalised before the result is checked, and a failing ASSERT here returns only
  // from query, not from the calling test.
  template <typename OnRow>
  void query(const char* sql, const std::string& name, const std::string* text, OnRow onRow) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (text != nullptr) {
      sqlite3_bind_text(stmt, 2, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      onRow(stmt);
    }
    sqlite3_finalize(stmt);
    ASSERT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sql << " failed with " << rc;
  }

  // Opened by the constructor and closed by the destructor.
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// SQLite back end, each test on a database of its own.

class SQLiteStoreTest : public ::testing::Test {
protected:
  // Each call wraps a fresh SQLite back end on the fixture's one connection, so a read through a
  // later store object shows the document lives in the database rather than in the object that
  // wrote it.
  ReadWriter store() { return ReadWriter(new SQLite(database_)); }

  // Declaration order is initialisation order: path_ needs dir_, and database_ needs path_, so
  // these three members must stay in this order.
  TempDir dir_;
  const std::string path_ = dir_.file("store.db");
  Database database_{path_};
};

TEST_F(SQLiteStoreTest, NeverWrittenNameReadsAsNull) {
  EXPECT_TRUE(store().readDocument("never-written").is_null());
}

TEST_F(SQLiteStoreTest, RewritingANameKeepsOneRowWithTheLatestDocument) {
  store().writeDocument("rewritten", json{{"v", 1}});
  store().writeDocument("rewritten", json{{"v", 2}});

  EXPECT_EQ(store().readDocument("rewritten"), (json{{"v", 2}}));
  // Peek opens after both writes, so it counts the committed rows: one, holding the second
  // document.
  Peek peek(path_);
  EXPECT_EQ(peek.rowCount("rewritten"), 1);
}

TEST_F(SQLiteStoreTest, RemoveDeletesTheRowAndIgnoresMissingNames) {
  store().writeDocument("removed", json{{"v", 1}});
  store().removeDocument("removed");
  // Removing a name a second time, or one never written, must not throw.
  EXPECT_NO_THROW(store().removeDocument("removed"));
  EXPECT_NO_THROW(store().removeDocument("never-existed"));

  EXPECT_TRUE(store().readDocument("removed").is_null());
  Peek peek(path_);
  EXPECT_EQ(peek.rowCount("removed"), 0);
}

// A write the database refuses (here: a connection that may only read, as on a read-only file
// system) reaches its caller as a failure with SQLite's reason, and changes nothing.
TEST_F(SQLiteStoreTest, AWriteThatFailsThrowsWithTheReason) {
  store().writeDocument("kept", json{{"v", 1}});
  // query_only makes the connection refuse every write while reads go on working, which stands in
  // for a read-only file system without touching file permissions.
  ASSERT_EQ(sqlite3_exec(database_.handle(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The three refused writes cover updating an existing row, inserting a new one and deleting;
  // each must throw a runtime_error whose text is SQLite's own reason after "database statement
  // failed: ".
  for (const auto& write :
       std::vector<std::function<void()>>{[&] {
                                            store().writeDocument("kept", json{{"v", 2}});
                                          },
                                          [&] {
                                            store().writeDocument("new", json{{"v", 1}});
                                          },
                                          [&] { store().removeDocument("kept"); }}) {
    try {
      write();
      // Reached only if write() returned normally.
      ADD_FAILURE() << "a refused write did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "database statement failed: attempt to write a readonly database");
    }
  }
  // The old value of "kept" and the absence of "new" show that no refused write changed anything.
  EXPECT_EQ(store().readDocument("kept"), (json{{"v", 1}}));
  EXPECT_TRUE(store().readDocument("new").is_null());
  // Turning query_only off again shows that the refusals left the connection fit for the next
  // write.
  ASSERT_EQ(sqlite3_exec(database_.handle(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr),
            SQLITE_OK);
  store().writeDocument("new", json{{"v", 1}});
  EXPECT_EQ(store().readDocument("new"), (json{{"v", 1}}));
}

TEST_F(SQLiteStoreTest, DocumentIsStoredAsCompactJsonWithSortedKeys) {
  json document = json::object();
  document["b"] = json{{"d", 1}, {"c", json::array({1, "two"})}};
  document["a"] = "x y";
  store().writeDocument("compact", document);

  Peek peek(path_);
  // Keys were inserted with b before a, and d before c inside b; the stored text lists them sorted
  // and without spaces, which is the order of nlohmann's default object and the output of its
  // compact dump().
  EXPECT_EQ(peek.storedText("compact"), R"({"a":"x y","b":{"c":[1,"two"],"d":1}})");
  EXPECT_EQ(store().readDocument("compact"), document);
}

TEST_F(SQLiteStoreTest, RowThatIsNotJsonMakesReadThrowParseError) {
  {
    Peek peek(path_);
    peek.plant("corrupt", "{not json");
  }
  EXPECT_THROW(store().readDocument("corrupt"), json::parse_error);
}

TEST_F(SQLiteStoreTest, DocumentsOutliveTheConnection) {
  store().writeDocument("kept", json{{"v", 1}});
  // A second Database opened on the same path reads what the first one wrote, so the document is
  // in the file.
  Database again(path_);
  EXPECT_EQ(ReadWriter(new SQLite(again)).readDocument("kept"), (json{{"v", 1}}));
}

TEST(DatabaseTest, FileIsPrivateToItsOwnerWhetherNewOrFound) {
  TempDir dir;
  const std::string created = dir.file("new.db");
  const std::string found = dir.file("found.db");
  writeFile(found, "");
  // The found file starts readable by everyone, so the 0600 check below shows that opening narrows
  // an existing file's mode, not only the mode of a file it creates.
  ASSERT_EQ(::chmod(found.c_str(), 0644), 0);

  Database first(created);
  Database second(found);
  EXPECT_EQ(fileMode(created), 0600);
  EXPECT_EQ(fileMode(found), 0600);
}

TEST(DatabaseTest, OpenInMissingDirectoryThrowsAndALaterOpenSucceeds) {
  try {
    // The parent directories do not exist, so the open throws the fixed message; the open that
    // follows in a real directory shows that a failed open does not stop a later one.
    Database unusable("/nonexistent-zeb-unit-dir/sub/store.db");
    FAIL() << "opening in a missing directory did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Database open failed.");
  }
  TempDir dir;
  Database usable(dir.file("store.db"));
  ReadWriter store(new SQLite(usable));
  store.writeDocument("retry", json{{"ok", true}});
  EXPECT_EQ(store.readDocument("retry"), (json{{"ok", true}}));
}

// Two threads each write and read back their own document 200 times through fresh store
// objects, on one shared connection (as the daemon's threads do) or on one connection each (as
// two processes would). The database lives in memory-backed /dev/shm, where available: what is
// tested is the sharing, not the disk, whose sync at each commit would make this slow.
TEST(DatabaseTest, ConcurrentRoundTripsAllSucceed) {
  constexpr int kRounds = 200;
  const std::string folder = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  // With 1, both workers share databases[0]; with 2, worker id picks databases[id % 2], so each
  // has its own connection on the same file and they contend through SQLite's file locks.
  for (const int connections : {1, 2}) {
    SCOPED_TRACE(std::to_string(connections) + " connection(s)");
    TempDir dir(folder);
    std::vector<std::unique_ptr<Database>> databases;
    for (int i = 0; i < connections; ++i) {
      databases.push_back(std::make_unique<Database>(dir.file("store.db")));
    }
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    auto worker = [&](int id) {
      const Database& database = *databases[static_cast<std::size_t>(id % connections)];
      // Each worker counts itself in and spins until both have, so their rounds overlap instead of
      // the first worker finishing before the second starts.
      ++ready;
      while (ready.load() < 2) {
      }
      // Each round writes a document holding the worker's id and round number, then reads it back
      // through a new store object; a mismatch counts as a failure, and so does any exception,
      // which is also reported with its thread and round.
      for (int i = 0; i < kRounds; ++i) {
        try {
          const std::string name = "thread-" + std::to_string(id);
          const json document{{"thread", id}, {"round", i}};
          ReadWriter(new SQLite(database)).writeDocument(name, document);
          if (ReadWriter(new SQLite(database)).readDocument(name) != document) {
            ++failures;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << "thread " << id << " round " << i << ": " << e.what();
          ++failures;
        }
      }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Text-file back end.

class TextFileStoreTest : public ::testing::Test {
protected:
  TempDir dir_;
  const std::string path_ = dir_.file("agent.cfg");
};

// Only constructing the store on a missing path must create the file: empty, mode 0600, and
// reading as an empty object before anything is written.
TEST_F(TextFileStoreTest, MissingFileIsCreatedEmptyAndPrivateAndReadsAsEmptyObject) {
  ReadWriter store(new TextFile(path_));

  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  EXPECT_EQ(fileMode(path_), 0600);
  EXPECT_EQ(store.readDocument("ignored"), json::object());
}

TEST_F(TextFileStoreTest, ContentReadsAsItsFirstJsonValueOrAsEmptyObject) {
  struct Case {
    const char* name;
    std::string content;
    json expected;
  };
  const std::vector<Case> cases = {
      {"indented document", "{\n  \"a\": 1\n}", json{{"a", 1}}},
      {"document followed by other text", "{\"a\": [1, 2]} trailing words\n{\"b\": 2}",
       json{{"a", {1, 2}}}},
      {"not json", "user = root\n", json::object()},
      {"whitespace only", " \n\t \n", json::object()},
      {"truncated document", "{\"a\": ", json::object()},
  };
  // Each case writes the raw content and reads it through a fresh store. A leading valid document
  // wins even with other text after it; content that is not JSON, only whitespace, or cut off
  // reads as an empty object instead of throwing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, c.content);
    ReadWriter store(new TextFile(path_));
    EXPECT_EQ(store.readDocument("ignored"), c.expected);
  }
}

TEST_F(TextFileStoreTest, ShorterDocumentReplacesLongerOneEntirely) {
  ReadWriter store(new TextFile(path_));
  store.writeDocument("ignored", json{{"long", std::string(500, 'x')}, {"more", {1, 2, 3}}});
  const json shorter{{"b", 1}, {"a", true}};
  // This write must truncate the file, or the tail of the 500-character string would follow the
  // new text and the file would no longer parse as this document.
  store.writeDocument("ignored", shorter);

  // The file holds the document indented by two spaces, and a store opened afterwards reads it
  // back unchanged.
  EXPECT_EQ(readFile(path_), shorter.dump(2));
  EXPECT_EQ(store.readDocument("ignored"), shorter);
  EXPECT_EQ(ReadWriter(new TextFile(path_)).readDocument("ignored"), shorter);
}

TEST_F(TextFileStoreTest, RemoveDeletesTheFile) {
  ReadWriter store(new TextFile(path_));
  store.writeDocument("ignored", json{{"a", 1}});
  store.removeDocument("ignored");

  // Removing deletes the file itself rather than leaving it empty.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// The file holds credentials: writing again after a removal must not leave a file that others
// can read.
TEST_F(TextFileStoreTest, FileWrittenAgainAfterRemovalIsPrivate) {
  ReadWriter store(new TextFile(path_));
  store.writeDocument("ignored", json{{"a", 1}});
  store.removeDocument("ignored");
  // The removal deleted the file, so this write creates it anew, and the new file must again come
  // out with mode 0600.
  store.writeDocument("ignored", json{{"password", "secret"}});

  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(fileMode(path_), 0600);
}

TEST_F(TextFileStoreTest, PathInMissingDirectoryReadsEmptyAndWritesNothing) {
  const std::string missingDir = dir_.file("missing");
  const std::string path = missingDir + "/agent.cfg";
  ReadWriter store(new TextFile(path));

  EXPECT_EQ(store.readDocument("ignored"), json::object());
  EXPECT_NO_THROW(store.writeDocument("ignored", json{{"a", 1}}));
  EXPECT_NO_THROW(store.removeDocument("ignored"));
  // Nothing creates the missing directory: reading gives an empty object, and writing and removing
  // quietly do nothing instead of throwing.
  EXPECT_FALSE(std::filesystem::exists(missingDir));
}

} // namespace
