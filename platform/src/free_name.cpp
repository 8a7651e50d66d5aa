#include "nomvel/platform/free_name.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform {
namespace {

// Whether `text` is well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate and
// nothing beyond U+10FFFF.
bool is_utf8(std::string_view text) {
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0                ? 4
                                                                      : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Whether the name `name` of `folder` still names the file held open as `held`.
bool names_same(int folder, const char* name, int held) {
  struct stat named {};
  struct stat open {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(held, &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Removes the name `name` of `folder` only while it still names the file held open as `held`.
void remove_if_same(int folder, const char* name, int held) {
  if (names_same(folder, name, held)) static_cast<void>(::unlinkat(folder, name, 0));
}

// Renames without replacing; where the file system cannot say no to a replacement in the rename itself, a second
// link that fails on any existing name, then the first name's removal; where it has no second links either (FAT
// through FUSE), the name is first taken by an empty file made new, and the rename replaces only that. 0 or the
// errno of the failure; EEXIST for a name taken.
int rename_no_replace(int from_folder, const char* from, int to_folder, const char* to) {
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from_folder, from, to_folder, to, 0) == 0) {
    static_cast<void>(::unlinkat(from_folder, from, 0));
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  const File reserved(::openat(to_folder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!reserved.is_open()) return errno;
  if (!names_same(to_folder, to, reserved.fd())) return EEXIST;
  if (::renameat(from_folder, from, to_folder, to) != 0) {
    const int failed = errno;
    remove_if_same(to_folder, to, reserved.fd());
    return failed;
  }
  return 0;
}

// Copies the whole of `source` into `target` and puts it on the disk. 0 or the errno of the failure.
int copy_bytes(int source, int target) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
  return ::fsync(target) == 0 ? 0 : errno;
}

std::expected<std::string, FreeNameFailure> copy_to_free_name(int from_folder, const std::string& from,
                                                              int to_folder, std::string_view name,
                                                              std::uint32_t first) {
  const File source(::openat(from_folder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.is_open()) return std::unexpected(FreeNameFailure{false, errno});
  struct stat st {};
  if (::fstat(source.fd(), &st) != 0) return std::unexpected(FreeNameFailure{false, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FreeNameFailure{false, EINVAL});
  for (std::uint32_t attempt = first; attempt < kFreeNameAttempts; ++attempt) {
    const std::string candidate = numbered_file_name(name, attempt);
    // Made new or not at all: a name held by anything, a link that points nowhere included, is left to its holder.
    const File target(::openat(to_folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               st.st_mode & 0777));
    if (!target.is_open()) {
      if (errno == EEXIST) continue;
      return std::unexpected(FreeNameFailure{false, errno});
    }
    if (const int failed = copy_bytes(source.fd(), target.fd()); failed != 0) {
      remove_if_same(to_folder, candidate.c_str(), target.fd());
      return std::unexpected(FreeNameFailure{false, failed});
    }
    static_cast<void>(::unlinkat(from_folder, from.c_str(), 0));
    return candidate;
  }
  return std::unexpected(FreeNameFailure{true, 0});
}

}  // namespace

std::string numbered_file_name(std::string_view name, std::uint64_t attempt) {
  if (attempt == 0) return std::string(name);
  std::string_view stem = name;
  std::string tail;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const auto extension = name.substr(dot + 1);
    if (!extension.empty() && extension.size() <= kMaxNumberedExtensionBytes && is_utf8(extension)) {
      tail = "." + std::string(extension);
      stem = name.substr(0, dot);
    }
  }
  const std::string suffix = " (" + std::to_string(attempt) + ")" + tail;
  const std::size_t room = kMaxFreeFileNameBytes - suffix.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  return std::string(stem) + suffix;
}

std::expected<std::string, FreeNameFailure> move_to_free_name(int from_folder, std::string_view from_name,
                                                              int to_folder, std::string_view name,
                                                              AcrossFileSystems across) {
  const std::string from(from_name);
  for (std::uint32_t attempt = 0; attempt < kFreeNameAttempts; ++attempt) {
    std::string candidate = numbered_file_name(name, attempt);
    const int failed = rename_no_replace(from_folder, from.c_str(), to_folder, candidate.c_str());
    if (failed == 0) return candidate;
    if (failed == EEXIST) continue;
    if (failed == EXDEV && across == AcrossFileSystems::copy)
      return copy_to_free_name(from_folder, from, to_folder, name, attempt);
    return std::unexpected(FreeNameFailure{false, failed});
  }
  return std::unexpected(FreeNameFailure{true, 0});
}

}  // namespace nomvel::platform
