/*
 * Works out where an open descriptor really points and opens paths one component at a time without
 * following links. The final path is read back from /proc, so a check speaks of the object
 * actually opened and not of the name that was asked for.
 */
#include "nomvel/platform/descriptor_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nomvel::platform {

std::optional<std::string> descriptor_final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(kFinalPathBytes, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  // readlink cuts a long path short without an error, so a result that fills the buffer counts as
  // failed.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

bool descriptor_is_at(int fd, std::string_view expected) {
  const auto path = descriptor_final_path(fd);
  return path && *path == expected;
}

std::optional<NodeIdentity> descriptor_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return NodeIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      S_ISDIR(st.st_mode)};
}

std::expected<File, int> open_root_descriptor() {
  File root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(errno);
  // The opened root is compared with its own /proc name before anything is opened beneath it.
  if (!descriptor_is_at(root.fd(), "/")) return std::unexpected(EXDEV);
  return root;
}

std::expected<File, int> open_component_nofollow(int parent, const std::string& name, int flags, mode_t mode) {
  File file(::openat(parent, name.c_str(), flags | O_NOFOLLOW, mode));
  if (file.is_open()) return file;
  int error = errno;
  if (error == ENOTDIR) {
    // O_DIRECTORY answers a link with ENOTDIR; it is a link all the same.
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
  }
  return std::unexpected(error);
}

std::optional<std::vector<std::string_view>> absolute_path_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t start = 1;
  // For "/a//b/" the pieces are "a", "", "b" and "": empty ones are dropped, leaving "a" and "b".
  // "/" alone gives an empty list, which is a valid result, while a relative path or a dot
  // component gives none.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    if (component == "." || component == "..") return std::nullopt;
    if (!component.empty()) components.push_back(component);
    start = slash + 1;
  }
  return components;
}

}  // namespace nomvel::platform
