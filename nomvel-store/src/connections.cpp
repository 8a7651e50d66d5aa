// Connection settings and the safe handling of database files: a database file is opened only when it is a plain
// file with one name at a canonical place, and only when the file opened is still the file checked.
#include "nomvel/store/connections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "connections_access.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store {

static_assert(kReadOnlyCheckOpenFlags == (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
static_assert(kReadWriteOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));

namespace detail {
void (*store_file_before_open_hook)(const std::string& path) = nullptr;
}  // namespace detail

namespace {

StoreResult<void> apply_switches(Connection& connection) {
  sqlite3* db = detail::StatementAccess::db(connection);
  if (db == nullptr) return std::unexpected(detail::misuse_failure("connection is closed"));
  constexpr int kSwitches[][2] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                  {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                  {SQLITE_DBCONFIG_DQS_DDL, 0},
                                  {SQLITE_DBCONFIG_DQS_DML, 0}};
  for (const auto& [option, value] : kSwitches) {
    int now = -1;
    if (int rc = sqlite3_db_config(db, option, value, &now); rc != SQLITE_OK)
      return std::unexpected(detail::engine_failure(db, rc));
  }
  return {};
}

bool busy(const StoreError& error) {
  const auto* failure = error.get<store_error::EngineFailure>();
  return failure != nullptr && failure->code == SQLITE_BUSY;
}

// One statement at a time, so the first failure stops the sequence. A statement SQLite answers busy without waiting
// is tried again for as long as the busy timeout would have waited: switching a new file to the write-ahead log
// needs its exclusive lock from a read lock, and SQLite refuses that at once, without its busy handler, while
// another connection holds the write lock (the other process opening the same new folder).
StoreResult<void> run_pragmas(Connection& connection, std::span<const std::string_view> pragmas) {
  constexpr auto kBusyRetries = std::chrono::milliseconds(5'000);
  constexpr auto kBusyPause = std::chrono::milliseconds(10);
  for (std::string_view pragma : pragmas) {
    const auto until = std::chrono::steady_clock::now() + kBusyRetries;
    auto done = connection.execute_script(pragma);
    while (!done && busy(done.error()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kBusyPause);
      done = connection.execute_script(pragma);
    }
    if (!done) return done;
  }
  return {};
}

// The busy timeout comes first: switching a new file to the write-ahead log takes its lock, and another process
// opening the same empty folder at that moment must wait for it rather than fail at once.
constexpr std::string_view kDurablePragmas[] = {
    "PRAGMA busy_timeout=5000;",        "PRAGMA journal_mode=WAL;",      "PRAGMA synchronous=FULL;",
    "PRAGMA secure_delete=ON;",         "PRAGMA foreign_keys=ON;",       "PRAGMA trusted_schema=OFF;",
    "PRAGMA cell_size_check=ON;",       "PRAGMA temp_store=MEMORY;",     "PRAGMA journal_size_limit=4194304;",
    "PRAGMA wal_autocheckpoint=1000;",
};

constexpr std::string_view kReadOnlyPragmas[] = {
    "PRAGMA query_only=ON;",     "PRAGMA foreign_keys=ON;",   "PRAGMA trusted_schema=OFF;",
    "PRAGMA cell_size_check=ON;", "PRAGMA temp_store=MEMORY;", "PRAGMA busy_timeout=5000;",
};

StoreError path_error(const std::string& path) { return store_error::PathFailure{path}; }

}  // namespace

StoreResult<void> configure_durable_connection(Connection& connection) {
  if (auto switched = apply_switches(connection); !switched) return switched;
  return run_pragmas(connection, kDurablePragmas);
}

StoreResult<void> configure_read_only_connection(Connection& connection) {
  if (auto switched = apply_switches(connection); !switched) return switched;
  return run_pragmas(connection, kReadOnlyPragmas);
}

StoreResult<void> set_synchronous_normal(Connection& connection) {
  if (auto durable = configure_durable_connection(connection); !durable) return durable;
  return connection.execute_script("PRAGMA synchronous=NORMAL;");
}

StoreResult<std::string> normalize_store_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::unexpected(path_error(path));
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(path_error(path));
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(parent.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(path_error(path));
  std::string resolved(canonical.get());
  if (resolved.back() != '/') resolved.push_back('/');
  return resolved + name;
}

std::optional<StoreFileIdentity> store_file_identity(const std::string& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return std::nullopt;
  if (S_ISDIR(metadata.st_mode) || S_ISLNK(metadata.st_mode)) return std::nullopt;
  // The handle is opened without following a link, so a link put in place after the look above is not followed.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  const int rc = ::fstat(fd, &opened);
  ::close(fd);
  if (rc != 0 || S_ISDIR(opened.st_mode) || S_ISLNK(opened.st_mode) || opened.st_nlink != 1) return std::nullopt;
  return StoreFileIdentity{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
}

StoreResult<bool> store_file_exists(const std::string& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(path_error(path));
  }
  if (!store_file_identity(path)) return std::unexpected(path_error(path));
  return true;
}

namespace {

// Opens `path` (already normal) when its identity is still `expected` after the open.
StoreResult<OpenedStoreFile> open_checked(const std::string& path, StoreFileIdentity expected, int flags) {
  if (detail::store_file_before_open_hook != nullptr) detail::store_file_before_open_hook(path);
  auto connection = detail::open_connection(path, flags);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const auto after = store_file_identity(path);
  if (!after || *after != expected) {
    connection->close();
    return std::unexpected(path_error(path));
  }
  return OpenedStoreFile{std::move(*connection), expected};
}

}  // namespace

StoreResult<OpenedStoreFile> open_store_file(const std::string& path, int flags) {
  auto normal = normalize_store_path(path);
  if (!normal) return std::unexpected(std::move(normal.error()));
  const auto before = store_file_identity(*normal);
  if (!before) return std::unexpected(path_error(*normal));
  return open_checked(*normal, *before, flags);
}

StoreResult<Connection> open_or_create_profile_database(const std::string& path) {
  auto normal = normalize_store_path(path);
  if (!normal) return std::unexpected(std::move(normal.error()));
  auto exists = store_file_exists(*normal);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    // Create-new: a file that appeared meanwhile is taken as found (its identity is checked below); the file is the
    // profile's own, readable by its owner alone.
    const int fd = ::open(normal->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    if (fd >= 0) ::close(fd);
  }
  const auto before = store_file_identity(*normal);
  if (!before) return std::unexpected(path_error(*normal));
  auto opened = open_checked(*normal, *before, kReadWriteOpenFlags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->connection);
}

StoreResult<void> remove_store_file_if_present(const std::string& path) {
  auto exists = store_file_exists(path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists && ::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace nomvel::store
