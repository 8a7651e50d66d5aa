/*
 * Walks absolute paths from "/" one held folder at a time, checking identity, name and rights at
 * each step, and keeps the final descriptor together with its identity. Targets and leases store
 * both the path and the open handles, so verification can walk the path again and compare what it
 * finds with what is held. The first opening passes on the specific error, while a verification
 * that finds a difference answers `IdentityAmbiguous`. The guard functions at the end turn that
 * answer into the quarantine flag and keep a count of the calls in use.
 */
#include "nomvel/private_fs/path_located.hpp"

#include <vector>

#include "native_storage_internal.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/private_fs/security.hpp"

namespace nomvel::private_fs {

namespace {

using Status = std::expected<void, PrivateFsError>;

std::unexpected<PrivateFsError> refuse(PrivateFsError error) { return std::unexpected(error); }
std::unexpected<PrivateFsError> ambiguous() { return std::unexpected(PrivateFsError::IdentityAmbiguous); }

std::expected<std::vector<std::string_view>, PrivateFsError> path_components(std::string_view path) {
  return detail::absolute_path_components(path);
}

// A held folder that was given explicit rights: answers whether they are the read-only ones.
std::expected<bool, PrivateFsError> explicit_folder(int fd) { return check_explicit_acl(fd, NodeKind::folder); }

// The recorded file is still the file it was, with one name, its own rights and its name; and the same name opened
// again in the recorded folder is that file.
Status verify_child_file(const DirectoryLease& lease) {
  auto identity = detail::file_identity(lease.file.fd());
  if (!identity || *identity != lease.file_identity) return ambiguous();
  // Only the success of the check matters here: its value tells private rights from read-only
  // ones, and a leased file may have either.
  if (!check_explicit_acl(lease.file.fd(), NodeKind::file)) return ambiguous();
  if (!detail::check_node_final_name(lease.file.fd(), lease.file_name)) return ambiguous();
  // The name is opened below the held folder descriptor, not by path, so this ties the file to the
  // recorded folder itself. That the path still leads to that folder is settled earlier, in
  // `verify_directory_lease`.
  auto again = detail::open_file_at(lease.folder.handle.fd(), lease.file_name);
  if (!again) return ambiguous();
  auto again_identity = detail::file_identity(again->fd());
  if (!again_identity || !detail::check_node_final_name(again->fd(), lease.file_name) ||
      !check_explicit_acl(again->fd(), NodeKind::file) || *again_identity != lease.file_identity) {
    return ambiguous();
  }
  return {};
}

// The recorded handle still has its recorded identity. A folder with no name left is allowed here: the fresh open by
// path that follows is what proves the place.
Status still_recorded(const HeldFolder& folder) {
  auto identity = detail::folder_identity(folder.handle.fd());
  if (!identity || *identity != folder.identity) return ambiguous();
  return {};
}

// Proves the child from both sides: the held handle still has its identity and name, and the name
// opened afresh below the held parent gives the same identity. Both descriptors must also show
// exactly the expected rights, so a folder that turned from writable to read-only fails just as a
// replaced one does.
Status verify_directory_child(const StorageTarget::NamedChild& target, bool expect_read_only) {
  auto identity = detail::folder_identity(target.child.handle.fd());
  if (!identity || *identity != target.child.identity) return ambiguous();
  if (!detail::check_node_final_name(target.child.handle.fd(), target.name)) return ambiguous();
  auto again = detail::open_folder_at(target.parent.handle.fd(), target.name, true);
  if (!again) return ambiguous();
  auto again_identity = detail::folder_identity(again->fd());
  if (!again_identity || !detail::check_node_final_name(again->fd(), target.name)) return ambiguous();
  auto fresh_read_only = explicit_folder(again->fd());
  if (!fresh_read_only || *again_identity != target.child.identity || *fresh_read_only != expect_read_only) {
    return ambiguous();
  }
  auto held_read_only = explicit_folder(target.child.handle.fd());
  if (!held_read_only || *held_read_only != expect_read_only) return ambiguous();
  return {};
}

// Adds a slash only where one is missing: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
std::string join_path(std::string_view parent, std::string_view name) {
  std::string joined(parent);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace

// For "/home/u/store", the folders "/", "home" and "u" must pass the ancestor rule, and "store"
// must have explicit rights of the expected kind. Each name is opened relative to the descriptor
// of the folder before it, so renaming a folder already passed cannot divert the rest of the walk.
std::expected<HeldFolder, PrivateFsError> reopen_directory_path(std::string_view path, bool expect_read_only) {
  auto components = path_components(path);
  if (!components) return refuse(components.error());
  // The path "/" has no components and so no last folder whose explicit rights could be checked.
  if (components->empty()) return refuse(PrivateFsError::Unsafe);
  auto root = detail::open_root_folder();
  if (!root) return refuse(root.error());
  if (auto identity = detail::folder_identity(root->fd()); !identity) return refuse(identity.error());
  if (auto ok = check_ancestor_security(root->fd()); !ok) return refuse(ok.error());

  platform::File current = std::move(*root);
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string_view name = (*components)[i];
    const bool last = i + 1 == components->size();
    // The folders of the path are the user's own, named as the system allows ("aux", "a#b", "x."): only valid text
    // is asked of them. The namespace's name rules are for the names the storage gives inside its folder.
    if (!core::utf8::is_valid(name)) return refuse(PrivateFsError::Unsafe);
    // Only the last folder is opened readable. The ones above are O_PATH descriptors, which are
    // enough to open the next name and need no read permission on the folder.
    auto next = detail::open_folder_at(current.fd(), name, last);
    if (!next) return refuse(next.error());
    if (auto identity = detail::folder_identity(next->fd()); !identity) return refuse(identity.error());
    if (auto ok = detail::check_node_final_name(next->fd(), name); !ok) return refuse(ok.error());
    if (!last) {
      if (auto ok = check_ancestor_security(next->fd()); !ok) return refuse(ok.error());
    } else {
      auto read_only = explicit_folder(next->fd());
      if (!read_only) return refuse(read_only.error());
      // A mismatch is refused in both directions: a read-only folder where a writable one is
      // expected, and the reverse.
      if (*read_only != expect_read_only) return refuse(PrivateFsError::Unsafe);
    }
    current = std::move(*next);
  }
  // The identity is read from the very descriptor that is handed out, so handle and recorded
  // identity belong together from the start.
  auto identity = detail::folder_identity(current.fd());
  if (!identity) return refuse(identity.error());
  return HeldFolder{std::move(current), *identity};
}

std::expected<StorageTarget, PrivateFsError> target_by_path(std::string_view path, bool expect_read_only) {
  auto folder = reopen_directory_path(path, expect_read_only);
  if (!folder) return refuse(folder.error());
  return StorageTarget{StorageTarget::ByPath{std::string(path), std::move(*folder)}};
}

// The parent is walked with its own expected rights, and the name must pass the component rules
// before it is opened. The parent's handle is kept in the target, because later checks open the
// child's name again below it.
std::expected<StorageTarget, PrivateFsError> target_named_child(std::string_view parent_path, bool parent_read_only,
                                                                std::string_view name, bool expect_read_only) {
  auto parent = reopen_directory_path(parent_path, parent_read_only);
  if (!parent) return refuse(parent.error());
  if (!check_component_name(name)) return refuse(PrivateFsError::Unsafe);
  auto child = detail::open_folder_at(parent->handle.fd(), name, true);
  if (!child) return refuse(child.error());
  auto identity = detail::folder_identity(child->fd());
  if (!identity) return refuse(identity.error());
  auto read_only = explicit_folder(child->fd());
  if (!read_only) return refuse(read_only.error());
  if (*read_only != expect_read_only) return refuse(PrivateFsError::Unsafe);
  return StorageTarget{StorageTarget::NamedChild{std::string(name), std::string(parent_path), std::move(*parent),
                                                 parent_read_only, join_path(parent_path, name),
                                                 HeldFolder{std::move(*child), *identity}}};
}

// The folder must have the writable rights, while the file may be private or read-only. The
// finished lease goes through the full verification once before it is returned, so the caller gets
// only a lease that a second walk has confirmed.
std::expected<DirectoryLease, PrivateFsError> lease_directory_file(std::string_view folder_path,
                                                                   std::string_view file_name) {
  auto folder = reopen_directory_path(folder_path, false);
  if (!folder) return refuse(folder.error());
  if (!check_component_name(file_name)) return refuse(PrivateFsError::Unsafe);
  auto file = detail::open_file_at(folder->handle.fd(), file_name);
  if (!file) return refuse(file.error());
  auto identity = detail::file_identity(file->fd());
  if (!identity) return refuse(identity.error());
  if (auto read_only = check_explicit_acl(file->fd(), NodeKind::file); !read_only) return refuse(read_only.error());
  DirectoryLease lease{std::string(folder_path), std::string(file_name), std::move(*file), *identity,
                       std::move(*folder)};
  if (auto ok = verify_directory_lease(lease); !ok) return refuse(ok.error());
  return lease;
}

// The order matters: the new walk shows that the path still names the held folder, and only then
// does finding the file below that folder say anything about the path.
std::expected<void, PrivateFsError> verify_directory_lease(const DirectoryLease& lease) {
  if (auto ok = still_recorded(lease.folder); !ok) return ok;
  auto again = reopen_directory_path(lease.folder_path, false);
  // Any failure of the walk, even a folder that is simply gone, counts as a lost identity.
  if (!again || again->identity != lease.folder.identity) return ambiguous();
  return verify_child_file(lease);
}

std::expected<void, PrivateFsError> verify_storage_target(const StorageTarget& target, bool expect_read_only) {
  if (const auto* by_path = std::get_if<StorageTarget::ByPath>(&target.place)) {
    if (auto ok = still_recorded(by_path->folder); !ok) return ok;
    auto again = reopen_directory_path(by_path->path, expect_read_only);
    if (!again || again->identity != by_path->folder.identity) return ambiguous();
    // The held folder is checked again after the walk, so a change to it in the meantime does not
    // go unnoticed.
    return still_recorded(by_path->folder);
  }
  const auto& child = std::get<StorageTarget::NamedChild>(target.place);
  if (auto ok = still_recorded(child.child); !ok) return ok;
  if (auto ok = still_recorded(child.parent); !ok) return ok;
  // The parent is held to the rights recorded for it; `expect_read_only` speaks only of the child.
  auto parent = reopen_directory_path(child.parent_path, child.parent_read_only);
  if (!parent || parent->identity != child.parent.identity) return ambiguous();
  if (auto ok = verify_directory_child(child, expect_read_only); !ok) return ok;
  // The component lists are views into the strings they come from, so the joined path needs a
  // named variable that outlives the comparison. Comparing components instead of text makes
  // "/srv//a" equal to "/srv/a".
  const std::string joined_path = join_path(child.parent_path, child.name);
  auto joined = path_components(joined_path);
  auto recorded = path_components(child.full_path);
  if (!joined || !recorded || *joined != *recorded) return ambiguous();
  return {};
}

namespace path_located_detail {

// The target is checked only when the lease holds, and it must have the writable rights. The flag
// is set here and not cleared on a later success.
std::expected<void, PrivateFsError> verify_guarded(StorageGuard& guard, const GuardedStorage& storage) {
  auto ok = verify_directory_lease(storage.lease);
  if (ok) ok = verify_storage_target(storage.target, false);
  if (!ok && ok.error() == PrivateFsError::IdentityAmbiguous) guard.quarantined.store(true);
  return ok;
}

bool enter(StorageGuard& guard) {
  std::int64_t count = guard.in_use.load();
  // A failed exchange reloads `count`, so both limits are tested again on the new value. At -1
  // entry is refused, and at INT64_MAX one more would overflow.
  do {
    if (count == -1 || count == INT64_MAX) return false;
  } while (!guard.in_use.compare_exchange_weak(count, count + 1));
  return true;
}

void leave(StorageGuard& guard) {
  std::int64_t count = guard.in_use.load();
  do {
    // A leave without a matching enter changes nothing. Taking 0 down to -1 would make `enter`
    // refuse from then on.
    if (count <= 0) return;
  } while (!guard.in_use.compare_exchange_weak(count, count - 1));
}

}  // namespace path_located_detail

}  // namespace nomvel::private_fs
