// Proves that the store links the bundled SQLite and that it does what the store's schemas rely on while
// trusted_schema is off.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "nomvel/store/sqlite_version.hpp"

namespace sqlite_bundled_test {

// Owns one raw SQLite handle for the length of a scope. Copying is deleted because two owners
// would close the same handle twice.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) {
    // A constructor cannot return an error, so the failure is recorded and the test goes on.
    // sqlite3_open normally hands back a handle even when it fails, and the destructor closes that
    // one too.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open failed";
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Empty string on success, else SQLite's message.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    // The message must be copied before it is freed, since SQLite owns the buffer. The fallback
    // keeps a null pointer out of std::string.
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }
  // Gives the first column of the first row as an integer. A failed prepare or an empty result
  // records a test failure and gives -1.
  long long scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    else
      ADD_FAILURE() << sqlite3_errmsg(db_);
    // Runs on both paths; finalizing a null statement does nothing. A statement left alive would
    // make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

class BundledSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; leftovers under the same name are
    // removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("nomvel-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(BundledSqlite, IsTheBundledVersion) {
  EXPECT_EQ(std::string(sqlite3_libversion()), "3.46.0");
  EXPECT_EQ(nomvel::store::linked_sqlite_version(), "3.46.0");
  EXPECT_EQ(sqlite3_compileoption_used("ENABLE_FTS5"), 1);
  EXPECT_EQ(sqlite3_compileoption_used("DQS=0"), 1);
}

TEST_F(BundledSqlite, SchemaFeaturesWorkWithTrustedSchemaOff) {
  const auto path = dir_ / "store.db";
  {
    Db db(path);
    ASSERT_EQ(db.exec("PRAGMA trusted_schema=OFF"), "");
    // notes_fts holds only the index and reads its text from notes, so the triggers must keep the
    // two in step. The delete trigger passes the old body, because FTS5 needs the indexed text to
    // find the entries to remove.
    ASSERT_EQ(db.exec(R"sql(
      CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL, meta TEXT NOT NULL CHECK (json_valid(meta))) STRICT;
      CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id');
      INSERT INTO notes_fts(notes_fts, rank) VALUES('secure-delete', 1);
      CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN
        INSERT INTO notes_fts(rowid, body) VALUES (new.id, new.body);
      END;
      CREATE TRIGGER notes_ad AFTER DELETE ON notes BEGIN
        INSERT INTO notes_fts(notes_fts, rowid, body) VALUES ('delete', old.id, old.body);
      END;
      CREATE VIRTUAL TABLE tokens USING fts5(t, content='', contentless_delete=1);
    )sql"), "");
  }
  // Reopen so the schema is read back from disk under trusted_schema=OFF, as the store does.
  Db db(path);
  ASSERT_EQ(db.exec("PRAGMA trusted_schema=OFF"), "");
  EXPECT_EQ(db.exec(R"(INSERT INTO notes(body, meta) VALUES ('alpha beta', '{"a":1}'))"), "");
  EXPECT_EQ(db.exec(R"(INSERT INTO notes(body, meta) VALUES ('gamma', '{"b":2}'))"), "");
  EXPECT_NE(db.exec(R"(INSERT INTO notes(body, meta) VALUES ('bad', '{not json'))"), "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'beta'"), 1);
  EXPECT_EQ(db.exec("DELETE FROM notes WHERE body = 'alpha beta'"), "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'beta'"), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'gamma'"), 1);

  EXPECT_EQ(db.exec("INSERT INTO tokens(rowid, t) VALUES (1, 'one two'), (2, 'three')"), "");
  // A contentless table accepts a DELETE only because it was created with contentless_delete=1.
  EXPECT_EQ(db.exec("DELETE FROM tokens WHERE rowid = 1"), "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tokens WHERE tokens MATCH 'one'"), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM tokens WHERE tokens MATCH 'three'"), 1);
}

}  // namespace
