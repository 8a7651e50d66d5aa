// Connection settings in their order, and the checks that keep the store from opening anything but its own plain
// database files.
#include "nomvel/store/connections.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "connections_access.hpp"
#include "family_lists.hpp"
#include "store_test_folder.hpp"
#include "store_trace.hpp"

namespace nomvel::store::test_support {
namespace connections_test {

namespace fs = std::filesystem;

const std::vector<std::string> kDurable = {
    "PRAGMA busy_timeout=5000;",        "PRAGMA journal_mode=WAL;",          "PRAGMA synchronous=FULL;",
    "PRAGMA secure_delete=ON;",         "PRAGMA foreign_keys=ON;",           "PRAGMA trusted_schema=OFF;",
    "PRAGMA cell_size_check=ON;",       "PRAGMA temp_store=MEMORY;",         "PRAGMA journal_size_limit=4194304;",
    "PRAGMA wal_autocheckpoint=1000;",
};

int switch_state(Connection& connection, int option) {
  int now = -1;
  sqlite3_db_config(detail::StatementAccess::db(connection), option, -1, &now);
  return now;
}

class ConnectionSettingsTest : public StoreFolderTest {
 protected:
  // A second process configures a connection to the new file `name` while this one holds it under `lock`.
  void second_process_waits_for(const std::string& lock, const std::string& name);
};

TEST_F(ConnectionSettingsTest, EachSetRunsInItsOrder) {
  struct Row {
    const char* name;
    StoreResult<void> (*configure)(Connection&);
    std::vector<std::string> pragmas;
  };
  std::vector<std::string> profile = kDurable;
  profile.push_back("PRAGMA synchronous=NORMAL;");
  const Row rows[] = {
      {"durable", &configure_durable_connection, kDurable},
      {"profile", &set_synchronous_normal, profile},
      {"read-only check",
       &configure_read_only_connection,
       {"PRAGMA query_only=ON;", "PRAGMA foreign_keys=ON;", "PRAGMA trusted_schema=OFF;",
        "PRAGMA cell_size_check=ON;", "PRAGMA temp_store=MEMORY;", "PRAGMA busy_timeout=5000;"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection db = open(std::string(row.name) + ".sqlite");
    StatementTrace trace(db);
    ASSERT_EQ(failure_text(row.configure(db)), "");
    EXPECT_EQ(trace.statements(), row.pragmas);
    EXPECT_EQ(switch_state(db, SQLITE_DBCONFIG_DEFENSIVE), 1);
    EXPECT_EQ(switch_state(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA), 0);
    EXPECT_EQ(switch_state(db, SQLITE_DBCONFIG_DQS_DDL), 0);
    EXPECT_EQ(switch_state(db, SQLITE_DBCONFIG_DQS_DML), 0);
  }
}

TEST_F(ConnectionSettingsTest, SettingsHoldOnTheConnection) {
  Connection profile = open("profile.sqlite");
  ASSERT_EQ(failure_text(set_synchronous_normal(profile)), "");
  // Double-quoted strings are identifiers only, and the schema cannot be written around SQLite.
  EXPECT_NE(failure_text(profile.execute_script("CREATE TABLE t(x CHECK (x <> \"nope\"))")), "");
  EXPECT_NE(failure_text(profile.execute_script("PRAGMA writable_schema=ON; DELETE FROM sqlite_schema")), "");

  Connection check = open("profile.sqlite");
  ASSERT_EQ(failure_text(configure_read_only_connection(check)), "");
  EXPECT_EQ(failure_text(check.execute_script("CREATE TABLE u(x)")), "attempt to write a readonly database");
}

// Two processes opening the same new database at once: while one holds the file's lock (as the first opener does
// while it switches a new file to the write-ahead log), the other's settings wait for it instead of failing at once
// with "database is locked". With the write lock alone held, SQLite refuses the switch at once, without waiting: the
// settings try it again until the lock is free.
TEST_F(ConnectionSettingsTest, ASecondProcessWaitsForTheFirstOpenersLock) {
  for (const char* lock : {"BEGIN EXCLUSIVE;", "BEGIN IMMEDIATE;"}) {
    SCOPED_TRACE(lock);
    second_process_waits_for(lock, std::string(lock) == "BEGIN EXCLUSIVE;" ? "exclusive.sqlite" : "immediate.sqlite");
  }
}

void ConnectionSettingsTest::second_process_waits_for(const std::string& lock, const std::string& name) {
  int go[2];
  int ready[2];
  int outcome[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(outcome), 0);
  const std::string path = file(name);
  // The second process is started before this one opens anything: SQLite's connections never cross a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const int fd : {go[1], ready[0], outcome[0]}) ::close(fd);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto second = Connection::open(path);
    if (!second || ::write(ready[1], &byte, 1) != 1) ::_exit(2);
    auto configured = configure_durable_connection(*second);
    const std::string text = configured ? "" : configured.error().display_text();
    (void)!::write(outcome[1], text.data(), text.size());
    ::_exit(configured ? 0 : 1);
  }
  ::close(go[0]);
  ::close(ready[1]);
  ::close(outcome[1]);
  Connection first = open(name);
  ASSERT_EQ(failure_text(first.execute_script(lock + " CREATE TABLE t(x); INSERT INTO t VALUES (1);")), "");
  char byte = 1;
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Held a moment longer than the second process needs to try the switch once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The commit writes and flushes the file: the second process has long tried the lock by the time it is free.
  EXPECT_EQ(failure_text(first.execute_script("COMMIT")), "");
  std::string failure(256, '\0');
  const ssize_t n = ::read(outcome[0], failure.data(), failure.size());
  failure.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const int fd : {go[1], ready[0], outcome[0]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
  EXPECT_EQ(failure, "");
}

class StoreFileTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    plain = file("plain.sqlite");
    run_on_new(plain);
    fs::create_symlink(plain, file("link.sqlite"));
    fs::create_directory(file("folder.sqlite"));
    run_on_new(file("twice.sqlite"));
    fs::create_hard_link(file("twice.sqlite"), file("twice-again.sqlite"));
  }
  void run_on_new(const std::string& path) {
    auto db = Connection::open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_script("CREATE TABLE t(x)").has_value());
  }
  std::string plain;
};

TEST_F(StoreFileTest, OnlyPlainFilesWithOneNameAreOpened) {
  struct Row {
    const char* name;
    const char* exists;  // store_file_exists: "true", "false" or the failure
    bool opens;
  };
  const Row rows[] = {
      {"plain.sqlite", "true", true},
      {"missing.sqlite", "false", false},
      {"link.sqlite", "path", false},
      {"folder.sqlite", "path", false},
      {"twice.sqlite", "path", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = file(row.name);
    const std::string refusal = "Invalid path: " + fs::canonical(dir_).string() + "/" + row.name;
    auto exists = store_file_exists(path);
    const std::string shown = !exists ? exists.error().display_text() : *exists ? "true" : "false";
    EXPECT_EQ(shown, std::string(row.exists) == "path" ? "Invalid path: " + path : row.exists);
    EXPECT_EQ(store_file_identity(path).has_value(), row.opens);
    for (int flags : {kReadOnlyCheckOpenFlags, kReadWriteOpenFlags}) {
      auto opened = open_store_file(path, flags);
      EXPECT_EQ(opened ? "" : opened.error().display_text(), row.opens ? "" : refusal);
    }
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(file("missing.sqlite")));
}

TEST_F(StoreFileTest, OpensCarryTheFileIdentityAndTheirMode) {
  auto read_only = open_store_file(plain, kReadOnlyCheckOpenFlags);
  ASSERT_TRUE(read_only.has_value());
  struct stat metadata {};
  ASSERT_EQ(::stat(plain.c_str(), &metadata), 0);
  EXPECT_EQ(read_only->identity, (StoreFileIdentity{metadata.st_dev, metadata.st_ino}));
  EXPECT_EQ(failure_text(read_only->connection.execute_script("CREATE TABLE u(x)")),
            "attempt to write a readonly database");
  auto writable = open_store_file(plain, kReadWriteOpenFlags);
  ASSERT_TRUE(writable.has_value());
  EXPECT_EQ(failure_text(writable->connection.execute_script("CREATE TABLE u(x)")), "");
}

TEST_F(StoreFileTest, AFileSwappedBetweenCheckAndOpenIsRefused) {
  run_on_new(file("other.sqlite"));
  static std::string swap_from;
  swap_from = file("other.sqlite");
  detail::store_file_before_open_hook = [](const std::string& path) {
    std::rename(swap_from.c_str(), path.c_str());
  };
  auto opened = open_store_file(plain, kReadWriteOpenFlags);
  detail::store_file_before_open_hook = nullptr;
  EXPECT_EQ(opened ? "" : opened.error().display_text(), "Invalid path: " + fs::canonical(plain).string());
}

TEST_F(StoreFileTest, PathsAreNormalisedThroughTheirParent) {
  fs::create_directory(file("real"));
  fs::create_directory_symlink(file("real"), file("via"));
  EXPECT_EQ(normalize_store_path(file("via/x.sqlite")).value_or(""), fs::canonical(file("real")).string() + "/x.sqlite");
  for (const std::string& bad : {std::string("x.sqlite"), file("nowhere/x.sqlite"), file("real/"), file("real/..")}) {
    auto normal = normalize_store_path(bad);
    EXPECT_EQ(normal ? *normal : normal.error().display_text(), "Invalid path: " + bad);
  }
}

TEST_F(StoreFileTest, ProfileDatabasesAreCreatedNewAndOnlyThere) {
  const std::string path = file("profile-new.sqlite");
  auto created = open_or_create_profile_database(path);
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  struct stat metadata {};
  ASSERT_EQ(::stat(path.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  EXPECT_EQ(failure_text(created->execute_script("CREATE TABLE kept(x)")), "");
  created->close();
  // An existing database is opened as it is.
  auto reopened = open_or_create_profile_database(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(failure_text(reopened->execute_script("INSERT INTO kept VALUES (1)")), "");
  // A link, a folder and a second name are refused, and nothing is created through them.
  for (const char* refused : {"link.sqlite", "folder.sqlite", "twice.sqlite"}) {
    auto opened = open_or_create_profile_database(file(refused));
    EXPECT_EQ(opened ? "" : opened.error().display_text(),
              "Invalid path: " + fs::canonical(dir_).string() + "/" + refused);
  }
  fs::create_symlink(file("absent-target.sqlite"), file("dangling.sqlite"));
  EXPECT_FALSE(open_or_create_profile_database(file("dangling.sqlite")).has_value());
  EXPECT_FALSE(fs::exists(file("absent-target.sqlite")));
}

TEST_F(StoreFileTest, RemovingAFileLeavesLinksAlone) {
  EXPECT_EQ(failure_text(remove_store_file_if_present(file("missing.sqlite"))), "");
  EXPECT_EQ(failure_text(remove_store_file_if_present(file("link.sqlite"))), "Invalid path: " + file("link.sqlite"));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_EQ(failure_text(remove_store_file_if_present(plain)), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(plain)));
}

}  // namespace
}  // namespace nomvel::store::test_support
