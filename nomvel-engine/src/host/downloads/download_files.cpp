// The download engine's file routines: no-follow opens along a whole path, identities, checked deletion, the
// owner-only staging folder and the mapping of system errors.

#include "nomvel/engine/download_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "nomvel/private_fs/security.hpp"

namespace nomvel::engine {
namespace {

// The components of an absolute plain path; `Destination` for anything else.
std::expected<std::vector<std::string_view>, DownloadError> plain_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(DownloadError::Destination);
  std::vector<std::string_view> components;
  if (path.size() == 1) return components;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component == "." || component == ".." || component.find('\0') != std::string_view::npos)
      return std::unexpected(DownloadError::Destination);
    if (components.size() == kMaxPathComponents) return std::unexpected(DownloadError::Destination);
    components.push_back(component);
    if (end == std::string_view::npos) return components;
    start = end + 1;
  }
}

// One entry of an open folder, opened as it is: a symbolic link is refused by the kernel (O_NOFOLLOW), and a
// special file never blocks the open (O_NONBLOCK) before its kind is checked.
std::expected<platform::File, DownloadError> open_entry(int folder, std::string_view name, int access) {
  const std::string text(name);
  platform::File file(::openat(folder, text.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.is_open()) return file;
  if (errno == ELOOP || errno == EISDIR) return std::unexpected(DownloadError::ChangedFile);
  return std::unexpected(download_error_from_io(errno));
}

std::expected<struct stat, DownloadError> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(download_error_from_io(errno));
  return st;
}

std::expected<std::vector<platform::File>, DownloadError> open_components(
    const std::vector<std::string_view>& components, std::size_t count) {
  std::vector<platform::File> chain;
  chain.reserve(count + 1);
  chain.emplace_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chain.back().is_open()) return std::unexpected(download_error_from_io(errno));
  for (std::size_t i = 0; i < count; ++i) {
    auto next = open_entry(chain.back().fd(), components[i], O_RDONLY);
    if (!next) return std::unexpected(next.error());
    const auto st = status_of(next->fd());
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return std::unexpected(DownloadError::ChangedFile);
    chain.push_back(std::move(*next));
  }
  return chain;
}

// The open folder holding the last component of `path`, and that component.
struct ParentAndName {
  platform::File folder;
  std::string_view name;
};

std::expected<ParentAndName, DownloadError> open_parent(std::string_view path) {
  const auto components = plain_components(path);
  if (!components) return std::unexpected(components.error());
  if (components->empty()) return std::unexpected(DownloadError::Destination);
  auto chain = open_components(*components, components->size() - 1);
  if (!chain) return std::unexpected(chain.error());
  return ParentAndName{std::move(chain->back()), components->back()};
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What a folder's file system does with the modes set on it. FAT and exFAT, through the kernel's drivers, keep
// none: every entry shows the modes and owner of the mount. A FUSE file system decides in its daemon, and is asked.
enum class PermissionKeeping : std::uint8_t { Kept, None, Unknown };

constexpr long kMsdosMagic = 0x4d44;  // vfat and msdos
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;

PermissionKeeping permission_keeping_of(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return PermissionKeeping::Kept;
  if (fs.f_type == kMsdosMagic || fs.f_type == kExfatMagic) return PermissionKeeping::None;
  return fs.f_type == kFuseMagic ? PermissionKeeping::Unknown : PermissionKeeping::Kept;
}

// A daemon without modes answers a change of them as not implemented, or not supported.
bool mode_change_unimplemented(int error) { return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

// Whether the folder `fd` keeps the owner-only mode. A FUSE daemon that keeps modes takes the change and shows it
// after; one that keeps none refuses it as unimplemented or takes it and shows its mount's modes still. (On a file
// system that keeps modes the folder failed the check already, and is refused whatever mode it is left with.)
bool keeps_folder_modes(int fd) {
  switch (permission_keeping_of(fd)) {
    case PermissionKeeping::Kept: return true;
    case PermissionKeeping::None: return false;
    case PermissionKeeping::Unknown: break;
  }
  if (::fchmod(fd, private_fs::kPrivateFolderMode) != 0) return !mode_change_unimplemented(errno);
  struct stat st {};
  return ::fstat(fd, &st) != 0 || (st.st_mode & 07777) == private_fs::kPrivateFolderMode;
}

}  // namespace

DownloadError download_error_from_io(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return DownloadError::DiskFull;
    case EFBIG: return DownloadError::FileTooLarge;
    case ENOENT: return DownloadError::MissingFile;
    case EBUSY:
    case ETXTBSY: return DownloadError::FileBusy;
    case EACCES:
    case EPERM: return DownloadError::Permission;
    default: return DownloadError::Destination;
  }
}

std::expected<std::vector<platform::File>, DownloadError> open_path_chain(std::string_view path) {
  const auto components = plain_components(path);
  if (!components) return std::unexpected(components.error());
  return open_components(*components, components->size());
}

std::expected<platform::File, DownloadError> open_plain_directory(std::string_view path) {
  auto chain = open_path_chain(path);
  if (!chain) return std::unexpected(chain.error());
  return std::move(chain->back());
}

std::expected<platform::File, DownloadError> open_plain_file(std::string_view path, bool write) {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto file = open_entry(parent->folder.fd(), parent->name, write ? O_RDWR : O_RDONLY);
  if (!file) return file;
  const auto st = status_of(file->fd());
  if (!st) return std::unexpected(st.error());
  // A second name would let the file change under a name the engine never checked.
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return std::unexpected(DownloadError::ChangedFile);
  return file;
}

std::expected<platform::File, DownloadError> open_file_with_identity(std::string_view path,
                                                                     const core::FileIdentity& expected) {
  auto file = open_plain_file(path, false);
  if (!file) return file;
  const auto identity = file_identity_of(file->fd());
  if (!identity) return std::unexpected(identity.error());
  if (identity->volume != expected.volume || identity->file != expected.file ||
      identity->file_high != expected.file_high || identity->bytes != expected.bytes ||
      (expected.modified && identity->modified != expected.modified))
    return std::unexpected(DownloadError::ChangedFile);
  return file;
}

std::expected<void, DownloadError> delete_plain_file(std::string_view path) {
  auto parent = open_parent(path);
  if (!parent) {
    if (parent.error() == DownloadError::MissingFile) return {};
    return std::unexpected(parent.error());
  }
  const std::string name(parent->name);
  struct stat st {};
  if (::fstatat(parent->folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(download_error_from_io(errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(DownloadError::ChangedFile);
  auto file = open_entry(parent->folder.fd(), name, O_RDONLY);
  if (!file) {
    if (file.error() == DownloadError::MissingFile) return {};
    return std::unexpected(file.error());
  }
  return delete_open_file(parent->folder.fd(), name, file->fd());
}

std::expected<void, DownloadError> delete_open_file(int folder, std::string_view name, int file) {
  if (!is_single_name(name)) return std::unexpected(DownloadError::Destination);
  const auto held = status_of(file);
  if (!held) return std::unexpected(held.error());
  const std::string text(name);
  struct stat named {};
  if (::fstatat(folder, text.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(download_error_from_io(errno));
  }
  if (named.st_dev != held->st_dev || named.st_ino != held->st_ino) return std::unexpected(DownloadError::ChangedFile);
  if (::unlinkat(folder, text.c_str(), S_ISDIR(held->st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(download_error_from_io(errno));
  }
  return {};
}

std::expected<core::FileIdentity, DownloadError> file_identity_of(int fd) {
  auto identity = core::capture_file_identity(fd);
  if (!identity) return std::unexpected(DownloadError::Destination);
  return *identity;
}

std::string format_file_identity(const core::FileIdentity& identity) {
  char text[50];
  std::snprintf(text, sizeof text, "%016llx:%016llx%016llx", static_cast<unsigned long long>(identity.volume),
                static_cast<unsigned long long>(identity.file_high), static_cast<unsigned long long>(identity.file));
  return text;
}

bool same_directory(const core::FileIdentity& a, const core::FileIdentity& b) {
  return a.volume == b.volume && a.file == b.file && a.file_high == b.file_high;
}

std::expected<platform::File, DownloadError> create_private_directory(int folder, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(DownloadError::Destination);
  const std::string text(name);
  // Only a folder made here and now is trusted: one that already exists fails.
  if (::mkdirat(folder, text.c_str(), private_fs::kPrivateFolderMode) != 0)
    return std::unexpected(download_error_from_io(errno));
  auto created = open_entry(folder, text, O_RDONLY | O_DIRECTORY);
  if (!created) return created;
  const PermissionKeeping keeping = permission_keeping_of(created->fd());
  // FAT's driver refuses a mode its mount options do not give; there is nothing to set.
  if (keeping == PermissionKeeping::None) return created;
  if (::fchmod(created->fd(), private_fs::kPrivateFolderMode) != 0 &&
      !(keeping == PermissionKeeping::Unknown && mode_change_unimplemented(errno)))
    return std::unexpected(download_error_from_io(errno));
  return created;
}

std::expected<void, DownloadError> verify_private_acl(int fd) {
  if (private_fs::check_private_dacl(fd, private_fs::NodeKind::folder)) return {};
  // A file system that keeps no modes shows every folder alike: the folder's privacy cannot be asked for there, and
  // its download goes out as on any such medium. Everywhere else a folder that is not the user's alone is refused.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !keeps_folder_modes(fd)) return {};
  return std::unexpected(DownloadError::Protection);
}

std::expected<platform::File, DownloadError> verify_directory_identity(std::string_view path,
                                                                       const core::FileIdentity& expected) {
  auto folder = open_plain_directory(path);
  if (!folder) return folder;
  const auto identity = file_identity_of(folder->fd());
  if (!identity) return std::unexpected(identity.error());
  if (!same_directory(*identity, expected)) return std::unexpected(DownloadError::ChangedFile);
  if (auto acl = verify_private_acl(folder->fd()); !acl) return std::unexpected(acl.error());
  return folder;
}

}  // namespace nomvel::engine
