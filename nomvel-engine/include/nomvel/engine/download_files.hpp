#pragma once
// The file routines of the download engine: opening files and folders without following a symbolic link anywhere
// on their path, the owner-only staging folder, file identities, deletion that re-checks what it deletes, the mark
// of the web on a published file, and the mapping of system errors to download failures. Every routine answers
// success or one `DownloadError` kind; the descriptors it opens are closed on every path (or handed to the caller).
//
// Paths are absolute, made of at most 128 components, without "." or ".." and without empty components, so that
// each component is opened as written and nothing is resolved behind the caller's back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::engine {

using core::downloads::DownloadError;

inline constexpr std::size_t kMaxPathComponents = 128;

// The system error `error` (an errno value) as a download failure: ENOSPC and EDQUOT are `DiskFull`, EFBIG
// `FileTooLarge`, ENOENT `MissingFile`, EBUSY and ETXTBSY `FileBusy`, EACCES and EPERM `Permission`, anything else
// (0 included) `Destination`.
DownloadError download_error_from_io(int error);

// A regular file with exactly one link, opened for reading (and writing with `write`). A directory, a symbolic
// link on the way or at the end, any other kind of file or a second hard link is `ChangedFile`.
std::expected<platform::File, DownloadError> open_plain_file(std::string_view path, bool write);
// A directory, reached without following a link. Anything else at the path is `ChangedFile`.
std::expected<platform::File, DownloadError> open_plain_directory(std::string_view path);
// Every directory of `path`, from "/" to `path` itself, each opened below the one before without following a link.
// More than 128 components, or a path that is not absolute and plain, is `Destination`.
std::expected<std::vector<platform::File>, DownloadError> open_path_chain(std::string_view path);
// `open_plain_file` for reading, and then the identity must be `expected`'s: volume, file words and size always,
// the modification time when `expected` has one; else `ChangedFile`.
std::expected<platform::File, DownloadError> open_file_with_identity(std::string_view path,
                                                                     const core::FileIdentity& expected);

// Removes the file at `path`. A file that is not there counts as removed; a directory or a symbolic link is
// `ChangedFile`.
std::expected<void, DownloadError> delete_plain_file(std::string_view path);
// Removes the entry `name` of the open folder `folder`, but only while that entry still is the open file `file`
// (same device and inode); else `ChangedFile` and nothing is removed. A folder `file` is removed as a folder.
std::expected<void, DownloadError> delete_open_file(int folder, std::string_view name, int file);

// The identity of an open file (device, inode, size, modification time); `Destination` when it cannot be read.
std::expected<core::FileIdentity, DownloadError> file_identity_of(int fd);
// Three 16-digit lower-case hexadecimal words, volume ":" the high and the low file word: 49 characters, the form a
// download folder's stored identity takes.
std::string format_file_identity(const core::FileIdentity& identity);
// A folder's identity is its volume and file words; its size and times change as its entries do.
bool same_directory(const core::FileIdentity& a, const core::FileIdentity& b);

// Creates the folder `name` inside the open folder `folder` for the process user alone (mode 0700 set with fchmod,
// never through the umask) and answers it opened. A name already taken fails with its error's kind. On a file
// system that keeps no modes (FAT and exFAT media) the folder is made as the medium makes every folder.
std::expected<platform::File, DownloadError> create_private_directory(int folder, std::string_view name);
// The open folder is the process user's own: owned by the effective user, mode exactly 0700, no access list of
// either kind; or it lies on a file system that keeps no modes, where no folder can be more private than another.
// Else `Protection`.
std::expected<void, DownloadError> verify_private_acl(int fd);
// Opens the folder at `path` and answers it when it is still the folder of `expected` (else `ChangedFile`) and
// passes `verify_private_acl`.
std::expected<platform::File, DownloadError> verify_directory_identity(std::string_view path,
                                                                       const core::FileIdentity& expected);

// The mark of the web. On a published file it is three extended attributes: the desktop's origin and referrer
// attributes, and our own attribute holding the zone text, which is what is checked.
inline constexpr std::string_view kOriginUrlAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kReferrerUrlAttribute = "user.xdg.referrer.url";
inline constexpr std::string_view kZoneIdentifierAttribute = "user.nomvel.zone-identifier";
inline constexpr std::size_t kMaxZoneIdentifierBytes = 16'384;

// "[ZoneTransfer]", "ZoneId=3" and "HostUrl=" + the origin, each line ended by CR LF.
std::string zone_identifier_text(std::string_view origin);

// Whether the file now carries the mark, or lives on a file system that cannot hold user attributes at all (FAT
// media, for one): there the mark is information the desktop cannot be given, not a protection the system
// enforces, so the file is published unmarked.
enum class WebMark : std::uint8_t { Marked, Unsupported };

// Why a file could not be marked: its source is not a canonical web origin (nothing was touched), or a kind.
struct ZoneMarkFailure {
  bool source_refused = false;
  DownloadError error = DownloadError::Protection;
  friend bool operator==(const ZoneMarkFailure&, const ZoneMarkFailure&) = default;
};

// A check the desktop may run on a file before it is marked (a scanner, for one), given the open file, the file's
// final name and its source origin. A failure is `Protection`. None passes every file.
using AttachmentCheck = std::function<bool(int file, std::string_view name, std::string_view origin)>;

// Marks the file at `local_path`, whose final name is the last component of `name_path`, as downloaded from
// `origin`. The origin must be canonical (`core::parse_site_origin_text` answers the same text). The attributes
// are written on the open file and reach the disk (fsync) before success is answered; every failure to write them
// is `Protection`, except a file system without user attributes: `Unsupported`, logged once per folder per run.
std::expected<WebMark, ZoneMarkFailure> write_zone_identifier(std::string_view local_path, std::string_view origin,
                                                              std::string_view name_path,
                                                              const AttachmentCheck& check = {});
// Whether the file at `path` carries a valid mark: its zone text is at most 16,384 bytes, holds one
// "[ZoneTransfer]" section (header and keys in any ASCII case, white space trimmed) with one "ZoneId" of 3 or 4.
// A missing, unreadable or invalid mark is `Protection`; a file system without user attributes `Unsupported`.
std::expected<WebMark, DownloadError> verify_zone_identifier(std::string_view path);

}  // namespace nomvel::engine
