#pragma once
// The file-system calls that the generation code needs, behind one interface so that tests can inject the failures
// Linux never produces for root (a file that cannot be deleted, an append that fails). The real implementation never
// follows a symbolic link where the caller relies on seeing the link itself: metadata reads, the opening of markers
// and records, listings and tree deletion all refuse to go through one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {

enum class FileType : unsigned char { regular, directory, symlink, other };

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The root of a mount: a bind mount of a folder of the same file system keeps its device number, so only this
  // tells it from an ordinary folder.
  bool mount_root = false;
};

// An owned descriptor; closing it releases any flock held through it.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Writes the whole buffer, continuing after short writes.
  std::expected<void, FsError> write_all(std::string_view data);
  std::expected<void, FsError> sync();
  std::expected<FileStatus, FsError> status() const;
  // Reads until end of file or until `limit` bytes are read, whichever comes first.
  std::expected<std::string, FsError> read_up_to(std::size_t limit);

 private:
  int fd_ = -1;
};

enum class OpenMode : unsigned char {
  read,             // existing file, never through a link, never blocking on a FIFO
  create_new,       // write-only; fails when any object of that name exists, a dangling link included
  append_existing,  // write-only appending; never creates, never through a link
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // lstat: the entry itself, never what a link points to.
  virtual std::expected<FileStatus, FsError> status_no_follow(const std::string& path) = 0;
  // The path the kernel reports for an open handle of the directory (opened without following a final link).
  virtual std::expected<std::string, FsError> directory_final_path(const std::string& path) = 0;
  // A descriptor of the directory itself (O_PATH, no final link followed): what it names stays that directory however
  // the path is renamed, so its identity (`File::status`) can be compared before and after a check of the path.
  // The real one's unless a file system answers otherwise.
  virtual std::expected<File, FsError> open_directory(const std::string& path);
  // mkdir -p; an existing entry of any type is left for the caller's checks.
  virtual std::expected<void, FsError> create_directories(const std::string& path) = 0;
  // One level; an existing entry fails with already exists.
  virtual std::expected<void, FsError> create_directory(const std::string& path) = 0;
  // Names in listing order without "." and "..", at most `limit` of them. A link to a directory is not listed
  // through.
  virtual std::expected<std::vector<std::string>, FsError> list_directory(const std::string& path,
                                                                          std::size_t limit) = 0;
  virtual std::expected<File, FsError> open(const std::string& path, OpenMode mode) = 0;
  // Opens (creating when missing) for reading and writing and takes an exclusive flock without waiting; a lock
  // held through another open of the file fails with would block. A final link is followed only to a file that
  // already exists: nothing is ever created through a link.
  virtual std::expected<File, FsError> open_locked(const std::string& path) = 0;
  virtual std::expected<void, FsError> remove_file(const std::string& path) = 0;
  // rename(2): moves `from` onto `to` in one step, replacing a file there.
  virtual std::expected<void, FsError> rename_file(const std::string& from, const std::string& to) = 0;
  // renameat2(RENAME_NOREPLACE): the same move, but an entry that appears at `to` meanwhile fails it with already
  // exists instead of being replaced, so a check of the target cannot be overtaken by another program's create.
  // The real one's unless a file system answers otherwise.
  virtual std::expected<void, FsError> rename_file_no_replace(const std::string& from, const std::string& to);
  // Removes a directory and everything below it. No link on the way to it is followed, and links met below it are
  // removed as links, never followed; a directory swapped for a link during the walk makes the removal fail rather
  // than reach outside. So does a mount point anywhere in the tree (a folder of another device, or the root of a
  // mount), found before anything below it is touched.
  virtual std::expected<void, FsError> remove_tree(const std::string& path) = 0;
};

// The process's real file system.
FileSystem& real_file_system();

}  // namespace nomvel::platform
