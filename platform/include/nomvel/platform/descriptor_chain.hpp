#pragma once
// The pieces of walking a path by descriptor, shared by the private storage root and the granted folders of Work:
// "/" as this process sees it, one component at a time below a held folder and never through a symbolic link, the
// identity of an open object, and where the kernel says an open object is now. Held descriptors do not stop the
// user's own processes from renaming a folder on the way; a rename shows only in the kernel's final path, so callers
// test it again after every step that matters.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform {

// The identity of an open object: device and inode, and whether it is a folder.
struct NodeIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool directory = false;
  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

// The kernel's final-path buffer: a longer name is not trusted.
inline constexpr std::size_t kFinalPathBytes = 32768;

// Where the kernel says `fd` is now ("/proc/self/fd/N"); a renamed object shows its new name, a removed one
// " (deleted)". None when the link cannot be read or does not fit the buffer.
std::optional<std::string> descriptor_final_path(int fd);

// Whether `fd` is at `expected`, byte for byte.
bool descriptor_is_at(int fd, std::string_view expected);

// The device, inode and kind of `fd`; none when fstat fails.
std::optional<NodeIdentity> descriptor_identity(int fd);

// "/" as an O_PATH folder descriptor; a root whose final path is not "/" (another mount namespace's view) is
// refused with EXDEV. The errno on failure.
std::expected<File, int> open_root_descriptor();

// openat of one component below `parent` with O_NOFOLLOW added: a symbolic link in its place is ELOOP, also where
// O_DIRECTORY alone would answer ENOTDIR. `name` must be one component; the errno on failure.
std::expected<File, int> open_component_nofollow(int parent, const std::string& name, int flags, mode_t mode = 0);

// The name components of an absolute path, viewing into it; repeated "/" count as one. None for a relative path or
// a "." or ".." component.
std::optional<std::vector<std::string_view>> absolute_path_components(std::string_view path);

}  // namespace nomvel::platform
