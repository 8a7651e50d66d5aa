#pragma once
// The path-located Work storage: a database reached by an absolute path whose folder carries explicit rights of its
// own (owned by the user, no access list, 0700 for read-write or 0500 for read-only; files 0600 or 0400), instead
// of the private namespace. Around every operation the folder and the database file are opened again by path from
// "/" and must be the very nodes recorded when the storage was set up, with the same rights. A guard serialises the
// checks of concurrent holders and counts the operations in flight; the first failed check quarantines it for good.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/base/lock.hpp"
#include "nomvel/private_fs/latched_lock.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs {

// An open folder with the identity it had when opened.
struct HeldFolder {
  platform::File handle;
  NodeIdentity identity;
};

// The place of the database's folder.
struct StorageTarget {
  // A folder given by its absolute path.
  struct ByPath {
    std::string path;
    HeldFolder folder;
  };
  // A folder given as a named child of a parent folder.
  struct NamedChild {
    std::string name;
    std::string parent_path;
    HeldFolder parent;
    bool parent_read_only = false;  // recorded next to the parent's identity
    std::string full_path;
    HeldFolder child;
  };
  std::variant<ByPath, NamedChild> place;
};

// The database file in its folder.
struct DirectoryLease {
  std::string folder_path;
  std::string file_name;
  platform::File file;
  NodeIdentity file_identity;
  HeldFolder folder;
};

// Opens an absolute folder path from "/" component by component, never through a link: every folder above the last
// must pass the ancestor rules, the last the explicit rights, and its read-only state must be `expect_read_only`
// (else `Unsafe`). A relative path, an empty or "."/".." component is `Unsafe`.
std::expected<HeldFolder, PrivateFsError> reopen_directory_path(std::string_view path, bool expect_read_only);

// Setting up: the target of a folder path, and the lease of a database file in a read-write folder (the file with
// exactly one name and explicit rights).
std::expected<StorageTarget, PrivateFsError> target_by_path(std::string_view path, bool expect_read_only);
std::expected<StorageTarget, PrivateFsError> target_named_child(std::string_view parent_path, bool parent_read_only,
                                                                std::string_view name, bool expect_read_only);
std::expected<DirectoryLease, PrivateFsError> lease_directory_file(std::string_view folder_path,
                                                                   std::string_view file_name);

// Success or `IdentityAmbiguous`; the fresh handles are closed again.
std::expected<void, PrivateFsError> verify_directory_lease(const DirectoryLease& lease);
std::expected<void, PrivateFsError> verify_storage_target(const StorageTarget& target, bool expect_read_only);

struct GuardedStorage {
  DirectoryLease lease;
  StorageTarget target;
};

// The guard of one storage slot: the lock around the lease, the quarantine flag and the count of operations in
// flight (while it stands at -1 no operation is admitted).
struct StorageGuard {
  explicit StorageGuard(GuardedStorage storage) : lock(std::move(storage)) {}
  base::PoisonableLock<GuardedStorage> lock;
  std::atomic<bool> quarantined{false};
  std::atomic<std::int64_t> in_use{0};
};

// Runs `f(storage)` with the guard locked, as `with_latched_lock` does with the guard's quarantine flag.
template <class F>
auto lock_storage_guard(StorageGuard& guard, F&& f) {
  return with_latched_lock(guard.lock, guard.quarantined, std::forward<F>(f));
}

namespace path_located_detail {
// The lease, then the target expected read-write; a failure quarantines the guard.
std::expected<void, PrivateFsError> verify_guarded(StorageGuard& guard, const GuardedStorage& storage);
bool enter(StorageGuard& guard);
void leave(StorageGuard& guard);
}  // namespace path_located_detail

// Runs `op()` between two verifications of the guarded storage; the lock is released while it runs. The answer is
// the operation's result, or the error of the first failing step.
template <class Op>
auto run_path_located_operation(StorageGuard& guard, Op&& op) {
  namespace d = path_located_detail;
  return run_between_proofs(
      guard.lock, guard.quarantined, [&](GuardedStorage& storage) { return d::verify_guarded(guard, storage); },
      [&] { return d::enter(guard); }, [&] { d::leave(guard); }, std::forward<Op>(op));
}

}  // namespace nomvel::private_fs
