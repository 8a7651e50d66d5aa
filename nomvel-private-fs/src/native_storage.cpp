#include "nomvel/private_fs/native_storage.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "native_storage_internal.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::private_fs {

namespace {

using platform::File;
using Status = std::expected<void, PrivateFsError>;
template <typename T>
using Result = std::expected<T, PrivateFsError>;

std::unexpected<PrivateFsError> fail(PrivateFsError error) { return std::unexpected(error); }

// --- Opening relative to a held folder ------------------------------------------------------------------------

enum class Expect : std::uint8_t { file, folder, either };
// path: an O_PATH descriptor (identity and name only); read: readable; read_write: writable for files (folders
// are opened readable, which is what fsync needs).
enum class Access : std::uint8_t { path, read, read_write };

PrivateFsError map_errno(int code) {
  switch (code) {
    case ENOENT: return PrivateFsError::NotFound;
    case EEXIST: return PrivateFsError::DestinationExists;
    case ENOTEMPTY: return PrivateFsError::DirectoryNotEmpty;
    case ELOOP:
    case EXDEV: return PrivateFsError::Unsafe;
    default: return PrivateFsError::Io;
  }
}

// A name is one component: anything the kernel would read as more (or as a step up) is refused before use.
Status check_relative_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    return fail(PrivateFsError::Unsafe);
  }
  if (name.size() > NAME_MAX) return fail(PrivateFsError::ByteBoundExceeded);
  return {};
}

std::atomic<bool> openat2_missing{false};

// openat2 refusing every symbolic link and any escape from the parent; on kernels without it, openat with
// O_NOFOLLOW, which is the same for the single components opened here.
int open_beneath(int parent, const std::string& name, int flags, mode_t mode) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    // EAGAIN: a rename raced the lookup; the kernel asks for another try.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const long fd = syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EAGAIN && errno != EINTR) break;
    }
    if (errno != ENOSYS) return -1;
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  auto file = platform::open_component_nofollow(parent, name, flags, mode);
  if (!file) {
    errno = file.error();
    return -1;
  }
  return file->release();
}

int open_flags(Expect expect, Access access) {
  int flags = O_CLOEXEC;
  if (expect == Expect::folder) flags |= O_DIRECTORY;
  // openat2 refuses O_PATH with any flag but O_CLOEXEC, O_DIRECTORY and O_NOFOLLOW.
  if (access != Access::path) flags |= O_NOCTTY;
  switch (access) {
    case Access::path: flags |= O_PATH; break;
    // Never wait on a FIFO put where a file was expected; the kind check refuses it afterwards.
    case Access::read: flags |= O_RDONLY | O_NONBLOCK; break;
    case Access::read_write: flags |= expect == Expect::folder ? O_RDONLY : O_RDWR | O_NONBLOCK; break;
  }
  return flags;
}

Result<File> open_relative(int parent, std::string_view name, Expect expect, Access access) {
  if (auto ok = check_relative_name(name); !ok) return fail(ok.error());
  File file(open_beneath(parent, std::string(name), open_flags(expect, access), 0));
  if (!file.is_open()) return fail(map_errno(errno));
  return file;
}

// A create that failed for any reason but an existing name may still have left the object behind; only a probe
// that finds nothing settles it.
PrivateFsError settle_failed_create(int parent, std::string_view name, int error) {
  const PrivateFsError mapped = map_errno(error);
  if (mapped == PrivateFsError::DestinationExists) return mapped;
  auto probe = open_relative(parent, name, Expect::either, Access::path);
  return !probe && probe.error() == PrivateFsError::NotFound ? mapped : PrivateFsError::SettlementUnknown;
}

// Creates `name` as a new folder or file. `DestinationExists` when any object of that name exists, a link
// included. What it creates is the caller's to finish with `give_private_mode`.
Result<File> create_relative(int parent, std::string_view name, NodeKind kind) {
  if (auto ok = check_relative_name(name); !ok) return fail(ok.error());
  const std::string text(name);
  if (kind == NodeKind::folder) {
    if (mkdirat(parent, text.c_str(), kPrivateFolderMode) != 0) return fail(settle_failed_create(parent, name, errno));
    File folder(open_beneath(parent, text, open_flags(Expect::folder, Access::read_write), 0));
    // The folder exists now, and nobody can say what it is.
    if (!folder.is_open()) return fail(PrivateFsError::SettlementUnknown);
    return folder;
  }
  File file(open_beneath(parent, text, open_flags(Expect::file, Access::read_write) | O_CREAT | O_EXCL,
                         kPrivateFileMode));
  if (!file.is_open()) return fail(settle_failed_create(parent, name, errno));
  return file;
}

// The mode of a new object is set here, never left to the umask; only an object of the user's is touched.
Status give_private_mode(int fd, NodeKind kind) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != current_user()) return fail(PrivateFsError::SettlementUnknown);
  if (fchmod(fd, kind == NodeKind::folder ? kPrivateFolderMode : kPrivateFileMode) != 0) {
    return fail(PrivateFsError::SettlementUnknown);
  }
  return {};
}

// --- Identity, names, volumes ---------------------------------------------------------------------------------

Result<NodeIdentity> query_node_identity(int fd, Expect expect) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(PrivateFsError::Unsafe);
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) return fail(PrivateFsError::Unsafe);
  if ((expect == Expect::folder && !directory) || (expect == Expect::file && directory)) {
    return fail(PrivateFsError::Unsafe);
  }
  // A second name for a file would let it be changed from outside the namespace.
  if (!directory && st.st_nlink != 1) return fail(PrivateFsError::Unsafe);
  return NodeIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), directory};
}

// Where the kernel says the open object is now. A renamed or removed object shows its new name (or " (deleted)").
Result<std::string> final_path(int fd) {
  auto path = platform::descriptor_final_path(fd);
  if (!path) return fail(PrivateFsError::IdentityAmbiguous);
  if (!core::utf8::is_valid(*path)) return fail(PrivateFsError::Unsafe);
  return std::move(*path);
}

Status check_final_name(int fd, std::string_view expected) {
  auto path = final_path(fd);
  if (!path) return fail(path.error());
  const std::string_view last = std::string_view(*path).substr(path->rfind('/') + 1);
  if (last != expected) return fail(PrivateFsError::IdentityAmbiguous);
  return {};
}

Status check_file_system(int fd, const std::vector<std::uint64_t>& allowed) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return fail(PrivateFsError::Unsupported);
  const auto type = static_cast<std::uint64_t>(info.f_type);
  if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) return fail(PrivateFsError::Unsupported);
  return {};
}

// "/" as this process sees it; a root that reports another path is not the real one.
Result<File> open_drive_root() {
  auto root = platform::open_root_descriptor();
  if (!root) return fail(root.error() == EXDEV ? PrivateFsError::Unsafe : map_errno(root.error()));
  return std::move(*root);
}

// --- Records of the chain -------------------------------------------------------------------------------------

Status check_security(const SecuritySummary& summary, bool is_private) {
  return is_private ? check_private_dacl(summary, NodeKind::folder) : check_ancestor_security(summary);
}

Result<DirectoryRecord> record_directory(File handle, std::optional<std::string> name, bool is_private) {
  auto identity = query_node_identity(handle.fd(), Expect::folder);
  if (!identity) return fail(identity.error());
  auto summary = security_summary(handle.fd());
  if (!summary) return fail(summary.error());
  if (auto ok = check_security(*summary, is_private); !ok) return fail(ok.error());
  return DirectoryRecord{std::move(handle), std::move(name), *identity, is_private, std::move(*summary)};
}

// The home folder's components; "/" alone, relative paths, "." and ".." are refused, repeated "/" are one.
Result<std::vector<std::string>> home_components() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(PrivateFsError::Unsupported);
  const std::string_view text = home;
  if (!core::utf8::is_valid(text)) return fail(PrivateFsError::Unsafe);
  auto components = detail::absolute_path_components(text);
  if (!components) return fail(components.error());
  if (components->empty()) return fail(PrivateFsError::Unsafe);
  return std::vector<std::string>(components->begin(), components->end());
}

Status ensure_private_directory(PrivateNamespace& ns, std::string_view name, bool& created) {
  // The marker folder is shared by every application's folder and is checked as the folders above it are.
  const bool is_private = name != kMarkerFolderName;
  const int parent = ns.chain.back().handle.fd();
  auto made = create_relative(parent, name, NodeKind::folder);
  const bool created_here = made.has_value();
  if (created_here) {
    created = true;
    if (auto ok = give_private_mode(made->fd(), NodeKind::folder); !ok) return ok;
  }
  if (!made && made.error() == PrivateFsError::DestinationExists) {
    made = open_relative(parent, name, Expect::folder, Access::read_write);
  }
  if (!made) return fail(made.error());
  if (auto ok = check_final_name(made->fd(), name); !ok) return ok;
  if (auto ok = check_file_system(made->fd(), ns.file_systems); !ok) return ok;
  if (created_here && fsync(parent) != 0) return fail(PrivateFsError::SettlementUnknown);
  auto record = record_directory(std::move(*made), std::string(name), is_private);
  if (!record) return fail(record.error());
  ns.chain.push_back(std::move(*record));
  return {};
}

// The anchor: a regular file with one name, owned by the user, read-write for the user alone, empty.
Result<NodeIdentity> check_anchor_lock_file(int fd, const std::vector<std::uint64_t>& file_systems) {
  auto identity = query_node_identity(fd, Expect::file);
  if (!identity) return identity;
  if (auto ok = check_final_name(fd, kAnchorLockFileName); !ok) return fail(ok.error());
  if (auto ok = check_file_system(fd, file_systems); !ok) return fail(ok.error());
  auto read_only = check_explicit_acl(fd, NodeKind::file);
  if (!read_only) return fail(read_only.error());
  if (*read_only) return fail(PrivateFsError::Unsafe);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size != 0) return fail(PrivateFsError::Unsafe);
  return identity;
}

// An open-file-description lock: it belongs to this descriptor alone, so closing the probes that revalidation
// opens on the same file never drops it, and a second open in this very process is refused like another process.
Status lock_namespace_anchor(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return {};
  return fail(errno == EAGAIN || errno == EACCES ? PrivateFsError::LockUnavailable : PrivateFsError::Io);
}

Status flush_directory(int fd) {
  if (auto identity = query_node_identity(fd, Expect::folder); !identity) return fail(identity.error());
  if (fsync(fd) != 0) return fail(PrivateFsError::Unsupported);
  return {};
}

Result<PrivateNamespace> open_namespace(StorageAppKind kind, const std::optional<QaSessionId>& session,
                                        const NativeStorageOptions& options, bool& created) {
  const std::string_view app_folder = app_folder_name(kind);
  if (app_folder.empty() || (session && kind != StorageAppKind::WebextQa)) return fail(PrivateFsError::Unsafe);
  auto components = home_components();
  if (!components) return fail(components.error());

  PrivateNamespace ns;
  ns.file_systems = options.file_systems;
  auto root = open_drive_root();
  if (!root) return fail(root.error());
  auto root_record = record_directory(std::move(*root), std::nullopt, false);
  if (!root_record) return fail(root_record.error());
  ns.chain.push_back(std::move(*root_record));

  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& component = (*components)[i];
    const bool home = i + 1 == components->size();
    auto folder = open_relative(ns.chain.back().handle.fd(), component, Expect::folder,
                                home ? Access::read_write : Access::path);
    if (!folder) return fail(folder.error());
    if (auto ok = check_final_name(folder->fd(), component); !ok) return fail(ok.error());
    if (home) {
      if (auto ok = check_file_system(folder->fd(), ns.file_systems); !ok) return fail(ok.error());
    }
    auto record = record_directory(std::move(*folder), component, false);
    if (!record) return fail(record.error());
    ns.chain.push_back(std::move(*record));
  }
  ns.home_index = ns.chain.size() - 1;
  for (const auto& component : *components) ns.home += '/' + component;

  std::vector<std::string> folders = {std::string(kMarkerFolderName), std::string(app_folder)};
  if (session) {
    folders.emplace_back(kQaSessionsFolderName);
    folders.push_back(std::string(kSessionFolderPrefix) + session->text());
  }
  for (const auto& name : folders) {
    if (auto ok = ensure_private_directory(ns, name, created); !ok) return fail(ok.error());
  }

  const int deepest = ns.deepest().handle.fd();
  auto anchor = create_relative(deepest, kAnchorLockFileName, NodeKind::file);
  if (anchor) {
    created = true;
    if (auto ok = give_private_mode(anchor->fd(), NodeKind::file); !ok) return fail(ok.error());
  }
  if (!anchor && anchor.error() == PrivateFsError::DestinationExists) {
    anchor = open_relative(deepest, kAnchorLockFileName, Expect::file, Access::read_write);
  }
  if (!anchor) return fail(anchor.error());
  auto anchor_identity = check_anchor_lock_file(anchor->fd(), ns.file_systems);
  if (!anchor_identity) return fail(anchor_identity.error());
  if (auto ok = lock_namespace_anchor(anchor->fd()); !ok) return fail(ok.error());
  if (fsync(anchor->fd()) != 0) return fail(PrivateFsError::SettlementUnknown);
  if (!flush_directory(deepest)) return fail(PrivateFsError::SettlementUnknown);
  ns.anchor = std::move(*anchor);
  ns.anchor_identity = *anchor_identity;

  if (auto ok = revalidate_namespace(ns); !ok) return fail(ok.error());
  return ns;
}

Status revalidate_chain(PrivateNamespace& ns) {
  if (ns.quarantined) return fail(PrivateFsError::Quarantined);
  if (ns.chain.empty()) return fail(PrivateFsError::Unsafe);
  auto root = open_drive_root();
  if (!root) return fail(root.error());
  auto root_identity = query_node_identity(root->fd(), Expect::folder);
  if (!root_identity) return fail(root_identity.error());
  if (*root_identity != ns.chain.front().identity) return fail(PrivateFsError::IdentityAmbiguous);

  for (std::size_t i = 0; i < ns.chain.size(); ++i) {
    const DirectoryRecord& record = ns.chain[i];
    const int fd = record.handle.fd();
    auto identity = query_node_identity(fd, Expect::folder);
    if (!identity) return fail(identity.error());
    if (*identity != record.identity) return fail(PrivateFsError::IdentityAmbiguous);
    auto summary = security_summary(fd);
    if (!summary) return fail(summary.error());
    if (auto ok = check_security(*summary, record.is_private); !ok) return ok;
    if (*summary != record.summary) return fail(PrivateFsError::Unsafe);
    if (i >= ns.home_index) {
      if (auto ok = check_file_system(fd, ns.file_systems); !ok) return ok;
    }
    if (!record.name) continue;
    if (auto ok = check_final_name(fd, *record.name); !ok) return ok;
    auto again = open_relative(ns.chain[i - 1].handle.fd(), *record.name, Expect::folder, Access::path);
    if (!again) return fail(again.error());
    auto again_identity = query_node_identity(again->fd(), Expect::folder);
    if (!again_identity) return fail(again_identity.error());
    if (*again_identity != record.identity) return fail(PrivateFsError::IdentityAmbiguous);
  }

  auto anchor_identity = check_anchor_lock_file(ns.anchor.fd(), ns.file_systems);
  if (!anchor_identity) return fail(anchor_identity.error());
  if (*anchor_identity != ns.anchor_identity) return fail(PrivateFsError::IdentityAmbiguous);
  auto again = open_relative(ns.deepest().handle.fd(), kAnchorLockFileName, Expect::file, Access::path);
  if (!again) return fail(again.error());
  auto again_identity = query_node_identity(again->fd(), Expect::file);
  if (!again_identity) return fail(again_identity.error());
  if (*again_identity != ns.anchor_identity) return fail(PrivateFsError::IdentityAmbiguous);
  return {};
}

// The checks of one node against the deepest folder, for a caller that has just revalidated the chain: the node is
// still the file it was, with its rights, in the folder it was opened in, and its name still leads to it (a file
// unlinked or replaced under its name fails here).
Status check_node_in_place(const FileNode& node, PrivateNamespace& ns) {
  const DirectoryRecord& deepest = ns.deepest();
  if (node.parent_identity != deepest.identity) return fail(PrivateFsError::IdentityAmbiguous);
  auto identity = query_node_identity(node.handle.fd(), Expect::file);
  if (!identity) return fail(identity.error());
  if (*identity != node.identity) return fail(PrivateFsError::IdentityAmbiguous);
  auto summary = security_summary(node.handle.fd());
  if (!summary) return fail(summary.error());
  if (auto ok = check_private_dacl(*summary, NodeKind::file); !ok) return ok;
  if (*summary != node.summary) return fail(PrivateFsError::IdentityAmbiguous);
  auto again = open_relative(deepest.handle.fd(), node.name, Expect::file, Access::path);
  if (!again) return fail(again.error());
  if (auto ok = check_final_name(again->fd(), node.name); !ok) return ok;
  auto again_identity = query_node_identity(again->fd(), Expect::file);
  if (!again_identity) return fail(again_identity.error());
  if (*again_identity != node.identity) return fail(PrivateFsError::IdentityAmbiguous);
  return {};
}

Status admit(const FileNode& node, PrivateNamespace& ns) {
  if (auto ok = revalidate_namespace(ns); !ok) return ok;
  if (auto ok = check_node_in_place(node, ns); !ok) return ok;
  return revalidate_namespace(ns);
}

// The checks that make an opened or created file a node of the deepest folder.
Result<FileNode> describe_file(PrivateNamespace& ns, std::string_view name, File file) {
  if (auto ok = check_final_name(file.fd(), name); !ok) return fail(ok.error());
  auto summary = security_summary(file.fd());
  if (!summary) return fail(summary.error());
  if (auto ok = check_private_dacl(*summary, NodeKind::file); !ok) return fail(ok.error());
  auto identity = query_node_identity(file.fd(), Expect::file);
  if (!identity) return fail(identity.error());
  return FileNode{std::string(name), std::move(file), *identity, ns.deepest().identity, std::move(*summary)};
}

Status check_node_name(std::string_view name) {
  if (!check_component_name(name)) return fail(PrivateFsError::Unsafe);
  return {};
}

}  // namespace

std::span<const std::uint64_t> local_file_systems() {
  static constexpr std::array<std::uint64_t, 4> kLocal = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                                          F2FS_SUPER_MAGIC};
  return kLocal;
}

PrivateNamespace::PrivateNamespace() = default;
PrivateNamespace::PrivateNamespace(PrivateNamespace&&) noexcept = default;
PrivateNamespace& PrivateNamespace::operator=(PrivateNamespace&&) noexcept = default;
PrivateNamespace::~PrivateNamespace() = default;

std::string PrivateNamespace::deepest_path() const {
  std::string path = home;
  for (std::size_t i = home_index + 1; i < chain.size(); ++i) path += '/' + chain[i].name.value_or(std::string());
  return path;
}

std::expected<PrivateNamespace, PrivateFsError> open_native_storage_root(StorageAppKind kind,
                                                                         const std::optional<QaSessionId>& session,
                                                                         const NativeStorageOptions& options) {
  bool created = false;
  auto ns = open_namespace(kind, session, options, created);
  // Whatever was created may or may not be on disk when a later step fails; a held lock is a plain answer.
  if (!ns && created && ns.error() != PrivateFsError::LockUnavailable) return fail(PrivateFsError::SettlementUnknown);
  return ns;
}

std::expected<void, PrivateFsError> revalidate_namespace(PrivateNamespace& ns) {
  auto result = revalidate_chain(ns);
  if (!result) ns.quarantined = true;
  return result;
}

std::expected<FileNode, PrivateFsError> open_file_node(PrivateNamespace& ns, std::string_view name) {
  if (auto ok = check_node_name(name); !ok) return fail(ok.error());
  if (auto ok = revalidate_namespace(ns); !ok) return fail(ok.error());
  auto file = open_relative(ns.deepest().handle.fd(), name, Expect::file, Access::read);
  if (!file) return fail(file.error());
  auto node = describe_file(ns, name, std::move(*file));
  if (!node) return node;
  if (auto ok = admit_native_storage(*node, ns); !ok) return fail(ok.error());
  return node;
}

std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name) {
  return detail::create_file_node(ns, name, {});
}

std::expected<void, PrivateFsError> admit_native_storage(const FileNode& node, PrivateNamespace& ns) {
  auto result = admit(node, ns);
  if (!result) ns.quarantined = true;
  return result;
}

std::expected<void, PrivateFsError> sync_namespace_directory(PrivateNamespace& ns) {
  if (auto ok = revalidate_namespace(ns); !ok) return ok;
  if (!flush_directory(ns.deepest().handle.fd())) {
    ns.quarantined = true;
    return fail(PrivateFsError::SettlementUnknown);
  }
  return revalidate_namespace(ns);
}

namespace detail {

std::expected<std::vector<std::string_view>, PrivateFsError> absolute_path_components(std::string_view path) {
  auto components = platform::absolute_path_components(path);
  if (!components) return fail(PrivateFsError::Unsafe);
  return std::move(*components);
}

std::expected<void, PrivateFsError> check_file_node(const FileNode& node, PrivateNamespace& ns) {
  auto checked = check_node_in_place(node, ns);
  if (!checked) ns.quarantined = true;
  return checked;
}

std::expected<std::optional<FileNode>, PrivateFsError> find_file_node(PrivateNamespace& ns, std::string_view name) {
  if (auto ok = check_node_name(name); !ok) return fail(ok.error());
  auto file = open_relative(ns.deepest().handle.fd(), name, Expect::file, Access::read);
  if (!file) {
    if (file.error() == PrivateFsError::NotFound) return std::nullopt;
    return fail(file.error());
  }
  auto node = describe_file(ns, name, std::move(*file));
  if (!node) return fail(node.error());
  if (auto ok = check_file_node(*node, ns); !ok) return fail(ok.error());
  return std::optional<FileNode>(std::move(*node));
}

void use_openat2(bool enabled) { openat2_missing.store(!enabled, std::memory_order_relaxed); }

std::expected<File, PrivateFsError> open_root_folder() { return open_drive_root(); }

std::expected<File, PrivateFsError> open_folder_at(int parent, std::string_view name, bool readable) {
  return open_relative(parent, name, Expect::folder, readable ? Access::read : Access::path);
}

std::expected<File, PrivateFsError> open_file_at(int parent, std::string_view name) {
  return open_relative(parent, name, Expect::file, Access::read);
}

std::expected<NodeIdentity, PrivateFsError> folder_identity(int fd) { return query_node_identity(fd, Expect::folder); }

std::expected<NodeIdentity, PrivateFsError> file_identity(int fd) { return query_node_identity(fd, Expect::file); }

std::expected<void, PrivateFsError> check_node_final_name(int fd, std::string_view expected) {
  return check_final_name(fd, expected);
}

std::expected<FileNode, PrivateFsError> create_file_node(PrivateNamespace& ns, std::string_view name,
                                                         const std::function<void()>& after_create) {
  if (auto ok = check_node_name(name); !ok) return fail(ok.error());
  if (auto ok = revalidate_namespace(ns); !ok) return fail(ok.error());
  auto file = create_relative(ns.deepest().handle.fd(), name, NodeKind::file);
  if (!file) return fail(file.error());
  if (after_create) after_create();
  // From here on the file exists: any failure leaves it behind in a state that no later call may trust.
  auto settle = [&ns]() {
    ns.quarantined = true;
    return fail(PrivateFsError::SettlementUnknown);
  };
  const int fd = file->fd();
  if (!give_private_mode(fd, NodeKind::file)) return settle();
  auto node = describe_file(ns, name, std::move(*file));
  if (!node) return settle();
  if (fsync(fd) != 0 || !flush_directory(ns.deepest().handle.fd())) return settle();
  if (!admit_native_storage(*node, ns)) return settle();
  return node;
}

}  // namespace detail

}  // namespace nomvel::private_fs
