/*
 * Implements file access on Linux system calls, with errors turned from errno into FsError. Paths
 * with an embedded NUL are turned away before they reach the kernel, and most opens refuse a link
 * as the last component. Removing a tree is the strictest path: it opens the parent without links,
 * then works downwards through descriptors, checking each entry for a mount point before deleting
 * it. File owns one descriptor and supplies the reading, writing and syncing.
 */
#include "nomvel/platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "nomvel/platform/descriptor_chain.hpp"

namespace nomvel::platform {

namespace {

// Must come straight after the failing call, before anything else can change errno. The returned
// error is built before local File objects are destroyed, so closing them cannot disturb it.
std::unexpected<FsError> last_error() { return std::unexpected(FsError::from_errno(errno)); }

// The kernel would read a path with an embedded NUL as a shorter one.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
std::unexpected<FsError> nul_error() {
  return std::unexpected(FsError::make(FsErrorKind::invalid_input, "path contains a NUL byte"));
}

FileStatus status_of(const struct statx& st) {
  FileType type = FileType::other;
  if (S_ISREG(st.stx_mode)) type = FileType::regular;
  else if (S_ISDIR(st.stx_mode)) type = FileType::directory;
  else if (S_ISLNK(st.stx_mode)) type = FileType::symlink;
  // The mask says whether the kernel reports this attribute at all. Where it does not, the flag
  // stays false and only the device comparison can reveal a mount.
  const bool mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return FileStatus{type, st.stx_size, static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                    st.stx_ino, mount_root};
}

// The entry `name` of the open directory (or the directory itself for an empty name), never through a final link.
std::expected<FileStatus, FsError> status_at(int dir_fd, const char* name) {
  struct statx st {};
  // With an empty name, AT_EMPTY_PATH makes statx describe dir_fd itself. AT_NO_AUTOMOUNT keeps a
  // mere look from triggering a mount.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &st) != 0) return last_error();
  return status_of(st);
}

std::unexpected<FsError> mount_point_error() {
  return std::unexpected(FsError::make(FsErrorKind::invalid_data, "the tree holds a mount point"));
}

// A directory of another file system, or a bind mount of the same one, is a door out of the tree being removed.
bool is_mount_point(const FileStatus& st, std::uint64_t tree_device) {
  // Both tests are needed: a bind mount of the same file system has an equal device number and
  // shows only by its mount_root flag.
  return st.mount_root || st.device != tree_device;
}

// Opens a directory without following a link at any step of the path.
File open_directory_no_links(const std::string& path, int flags) {
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW guards the last component alone; this refuses a link in any component, which is why
  // openat2 is called here.
  how.resolve = RESOLVE_NO_SYMLINKS;
  return File(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// "/a/b/" -> ("/a", "b"); "/a" -> ("/", "a"); "a" -> (".", "a").
std::pair<std::string, std::string> split_last(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/" gives ("/", ""). Opening the empty name then fails in remove_tree, so the root itself is
  // not removed.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return {std::move(parent), path.substr(slash + 1)};
}

// Lists an open directory without consuming the caller's descriptor.
std::expected<std::vector<std::string>, FsError> list_fd(int dir_fd, std::size_t limit) {
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
  // and the caller's stays open.
  const int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return last_error();
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    const int saved = errno;
    ::close(dup_fd);
    return std::unexpected(FsError::from_errno(saved));
  }
  // A duplicate shares its read position with the original. Without the rewind, a second listing
  // of the same descriptor, as empty_directory makes, would start at the end and look empty.
  rewinddir(dir);
  std::vector<std::string> names;
  while (names.size() < limit) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        const int saved = errno;
        closedir(dir);
        return std::unexpected(FsError::from_errno(saved));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    // Skipped before being added, so the dot entries do not count towards the limit.
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Empties the directory open as `dir_fd`, which lies on `tree_device`. Every step goes through a descriptor of the
// directory itself and refuses links, so swapping any part of the tree for a link cannot redirect the removal; a
// mount point met below is refused before anything in it is touched.
std::expected<void, FsError> empty_directory(int dir_fd, std::uint64_t tree_device) {
  // Lists and deletes in batches until a listing comes back empty. With 5000 plain files the first
  // pass removes 4096, the second 904, and the third finds nothing and returns. Names added
  // meanwhile are picked up by the next pass.
  for (;;) {
    auto names = list_fd(dir_fd, 4096);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return {};
    for (const auto& name : *names) {
      auto st = status_at(dir_fd, name.c_str());
      if (!st) {
        // An entry that vanished since the listing is already what the removal wants, so it is no
        // error; the open and the unlinks below treat ENOENT alike.
        if (st.error().kind == FsErrorKind::not_found) continue;
        return std::unexpected(st.error());
      }
      if (is_mount_point(*st, tree_device)) return mount_point_error();
      if (st->type == FileType::directory) {
        File sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.is_open()) {
          if (errno == ENOENT) continue;
          return last_error();
        }
        // What was opened is checked again: a mount may have appeared since the entry was read.
        auto opened = status_at(sub.fd(), "");
        if (!opened) return std::unexpected(opened.error());
        if (is_mount_point(*opened, tree_device)) return mount_point_error();
        // The descriptor of each level stays open until everything below it is gone, and
        // tree_device is passed down unchanged, so deeper folders are still measured against the
        // top of the tree.
        if (auto emptied = empty_directory(sub.fd(), tree_device); !emptied) return emptied;
        if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
      } else if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return last_error();
      }
    }
  }
}

class RealFileSystem final : public FileSystem {
 public:
  std::expected<FileStatus, FsError> status_no_follow(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    return status_at(AT_FDCWD, path.c_str());
  }

  std::expected<std::string, FsError> directory_final_path(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    // O_PATH gives a descriptor that only names the directory, so no read permission on it is
    // needed.
    File dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) return last_error();
    errno = ENAMETOOLONG;  // what is left when the name does not fit the buffer
    auto target = descriptor_final_path(dir.fd());
    if (!target) return last_error();
    return std::move(*target);
  }

  std::expected<File, FsError> open_directory(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    File dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) return last_error();
    return dir;
  }

  std::expected<void, FsError> create_directories(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    // Makes each prefix in turn: "/a/b" makes "/a" at position 2 and "/a/b" at position 4.
    // Starting at 1 passes over the leading slash, and doubled or trailing slashes are skipped. An
    // empty path makes nothing and succeeds.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
      if (pos != path.size() && path[pos] != '/') continue;
      if (path[pos - 1] == '/') continue;
      const std::string prefix = path.substr(0, pos);
      // A prefix that exists already is accepted, so repeated calls succeed. A failure part way
      // leaves the folders made so far.
      if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    }
    return {};
  }

  std::expected<void, FsError> create_directory(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    // Unlike create_directories, a name that is already taken is an error here.
    if (mkdir(path.c_str(), 0700) != 0) return last_error();
    return {};
  }

  std::expected<std::vector<std::string>, FsError> list_directory(const std::string& path,
                                                                  std::size_t limit) override {
    if (has_nul(path)) return nul_error();
    File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) return last_error();
    return list_fd(dir.fd(), limit);
  }

  std::expected<File, FsError> open(const std::string& path, OpenMode mode) override {
    if (has_nul(path)) return nul_error();
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      // Without O_NONBLOCK, opening a named pipe that has no writer would hang.
      case OpenMode::read: flags |= O_RDONLY | O_NONBLOCK; break;
      // O_EXCL makes the check for an existing name and the creation one step, so two callers
      // cannot both create the same file.
      case OpenMode::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
      case OpenMode::append_existing: flags |= O_WRONLY | O_APPEND; break;
    }
    File file(::open(path.c_str(), flags, 0600));
    if (!file.is_open()) return last_error();
    return file;
  }

  std::expected<File, FsError> open_locked(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    File file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A link: lock what it names when that exists, but never create a file at the far end of a link.
    if (!file.is_open() && errno == ELOOP) file = File(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.is_open()) return last_error();
    // Does not wait: a lock held elsewhere is reported as an error at once. The lock lives as long
    // as the open file, so the caller must keep the returned File for as long as it needs the
    // lock.
    if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return last_error();
    return file;
  }

  std::expected<void, FsError> remove_file(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    if (unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, FsError> rename_file(const std::string& from, const std::string& to) override {
    if (has_nul(from) || has_nul(to)) return nul_error();
    // Replaces an existing target in one step. It fails when the two paths lie on different file
    // systems.
    if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, FsError> remove_tree(const std::string& path) override {
    if (has_nul(path)) return nul_error();
    const auto [parent_path, name] = split_last(path);
    // The parent stays open throughout, so the opening of the tree and its final removal use the
    // same folder even if the path is renamed in between.
    File parent = open_directory_no_links(parent_path, O_PATH);
    if (!parent.is_open()) return last_error();
    File top(openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.is_open()) return last_error();
    auto top_status = status_at(top.fd(), "");
    if (!top_status) return std::unexpected(top_status.error());
    // The top's own device becomes the measure for the tree, so comparing devices could not reveal
    // a mount here; only the flag can.
    if (top_status->mount_root) return mount_point_error();
    if (auto emptied = empty_directory(top.fd(), top_status->device); !emptied) return emptied;
    top.close();
    if (unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
  }
};

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing, which matters because the kernel may hand the same number to
  // another file. The result of the system call is dropped, so a caller that must know its data
  // reached the disk calls sync first.
  fd_ = -1;
}

std::expected<void, FsError> File::write_all(std::string_view data) {
  // One write may take only part of the data: if 6 of 10 bytes are taken, the loop goes on with
  // the last 4. After an error, the earlier part may already be in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FsError> File::sync() {
  if (fsync(fd_) != 0) return last_error();
  return {};
}

std::expected<FileStatus, FsError> File::status() const { return status_at(fd_, ""); }

std::expected<std::string, FsError> File::read_up_to(std::size_t limit) {
  // The whole limit is allocated up front, so it should be a size the caller can afford.
  std::string out(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(fd_, out.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // End of file. A result shorter than the limit therefore means everything was read, while one
    // of exactly the limit leaves open whether more follows.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

std::expected<File, FsError> FileSystem::open_directory(const std::string& path) {
  // The real file system overrides this method, so the call reaches its version and does not come
  // back here.
  return real_file_system().open_directory(path);
}

std::expected<void, FsError> FileSystem::rename_file_no_replace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return nul_error();
  // RENAME_NOREPLACE has the kernel refuse a taken target within the rename itself; a separate
  // check beforehand would leave a gap for another process.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

FileSystem& real_file_system() {
  // Built on first use, which the language makes safe across threads. The object has no fields, so
  // callers can share it without a lock.
  static RealFileSystem fs;
  return fs;
}

}  // namespace nomvel::platform
