#pragma once
// An extension's files made into a fresh folder under fixed limits, from a zip archive or a folder the user picked,
// refusing whatever could escape the folder or misbehave on another system; the content digest of a package
// folder, and its publishing at the final place without ever replacing different content.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::webext {

struct PackageLimits {
  std::uint64_t total_bytes = 1'073'741'824;
  std::uint64_t per_file_bytes = 134'217'728;
  std::uint64_t max_entries = 20'000;
};
inline constexpr PackageLimits kPackageLimits{};

inline constexpr std::string_view kDifferentPublishedPackage = "different published package";

struct ArchiveError {
  enum class Kind : unsigned char {
    DestinationExists,
    InvalidZip,
    Io,
    UnsafePath,
    SymbolicLink,
    SpecialEntry,
    Encrypted,
    Duplicate,
    TooManyEntries,
    FileTooLarge,
    TotalTooLarge,
  };
  Kind kind = Kind::Io;
  std::string name;         // the entry's, for the kinds that name one
  std::string detail;       // the zip reader's or the system's text
  std::uint64_t limit = 0;  // TooManyEntries
  std::string message() const;
  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

struct ExtractionSummary {
  std::uint64_t files = 0;  // for a folder copy, the entries copied, folders included
  std::uint64_t bytes = 0;
  friend bool operator==(const ExtractionSummary&, const ExtractionSummary&) = default;
};

// Checks every entry before anything is written; the destination must not exist, and a failure while writing
// removes it again.
std::expected<ExtractionSummary, ArchiveError> extract_package_archive(std::string_view zip,
                                                                       const std::string& destination,
                                                                       const PackageLimits& limits = kPackageLimits);
// Counts the bytes actually copied against the limits, whatever the listing said, and copies only regular files
// and folders.
std::expected<ExtractionSummary, ArchiveError> copy_package_folder(const std::string& source,
                                                                   const std::string& destination,
                                                                   const PackageLimits& limits = kPackageLimits);

// 64 lower-case hexadecimal digits.
using core::work::sha256_hex;
// 64 hexadecimal digits over every path, kind, size and content of the tree, in byte order of the names.
std::expected<std::string, platform::FsError> package_digest(const std::string& folder);
// "pkg-" and the first 16 hexadecimal digits of the SHA-256 of the three texts joined by zero bytes.
std::string package_folder_name(std::string_view source, std::string_view compat_key, std::string_view digest);
// Moves the source to the destination, or drops it when the destination already holds the same content.
std::expected<void, platform::FsError> publish_package_folder(const std::string& source,
                                                              const std::string& destination);

// The script with a statement that loads `url` first, placed after a byte-order mark, a shebang line and a
// directive prologue.
std::string insert_worker_prelude(std::string_view script, bool module, std::string_view url);
// The host to keep of a site as typed: no scheme, path, port or leading "*."; none unless letters, digits, "-"
// and "." are left.
std::optional<std::string> normalize_site_entry(std::string_view text);
// Gives the owner write access to every entry that is not a link (and search access to folders), so that the
// tree can be removed.
void clear_read_only_tree(const std::string& path);

}  // namespace nomvel::webext
