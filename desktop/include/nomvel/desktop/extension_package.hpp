#pragma once
// Extension packages chosen as files: the signed CRX3 form (a small protocol-buffer header of signatures over a zip
// archive) and plain zip archives. A CRX is read from memory, its every signature checked and its identifier taken
// from the signed data; an archive is unpacked into a fresh folder under fixed limits, refusing whatever could
// escape the folder (unsafe names, links, special or encrypted entries, duplicates) before anything is written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace nomvel::desktop {

inline constexpr std::size_t kMaxCrxPackageBytes = 268'435'456;
inline constexpr std::uint32_t kMaxCrxHeaderBytes = 262'144;

namespace crx_error {
struct TooLarge {};
struct Truncated {};
struct NotCrx {};
struct UnsupportedVersion {
  std::uint32_t version = 0;
};
struct MalformedHeader {
  std::string_view text;
};
struct PayloadNotZip {};
struct BadPublicKey {};
struct NoMatchingProof {};
struct BadSignature {};
struct IdMismatch {
  std::string expected;
  std::string actual;
};
}  // namespace crx_error

using CrxError = std::variant<crx_error::TooLarge, crx_error::Truncated, crx_error::NotCrx,
                              crx_error::UnsupportedVersion, crx_error::MalformedHeader, crx_error::PayloadNotZip,
                              crx_error::BadPublicKey, crx_error::NoMatchingProof, crx_error::BadSignature,
                              crx_error::IdMismatch>;
std::string crx_error_message(const CrxError& error);

// The browser's name of an extension from the first 16 bytes of its key's digest (a CRX's `crx_id`): each half-byte
// written as a letter "a" to "p".
std::string extension_id_of_bytes(std::span<const std::uint8_t> bytes);

// Views into the caller's bytes, but for the identifier.
struct CrxPackage {
  std::string id;
  std::span<const std::uint8_t> public_key;
  std::span<const std::uint8_t> archive;
};

std::expected<CrxPackage, CrxError> read_crx3_package(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> expected_id = std::nullopt);

// Sets the manifest's "key" to the public key in base64, so the unpacked folder keeps the CRX's identifier.
std::optional<std::string> write_manifest_key(const std::filesystem::path& folder,
                                              std::span<const std::uint8_t> public_key);

struct PackageLimits {
  std::uint64_t total_bytes = 1'073'741'824;
  std::uint64_t per_file_bytes = 134'217'728;
  std::uint64_t max_entries = 20'000;
};

namespace archive_error {
struct DestinationExists {};
struct InvalidZip {
  std::string text;
};
struct Io {
  std::string text;
};
struct UnsafePath {
  std::string name;
};
struct SymbolicLink {
  std::string name;
};
struct SpecialEntry {
  std::string name;
};
struct Encrypted {
  std::string name;
};
struct Duplicate {
  std::string name;
};
struct TooManyEntries {
  std::uint64_t limit = 0;
};
struct FileTooLarge {
  std::string name;
};
struct TotalTooLarge {};
}  // namespace archive_error

using ArchiveError =
    std::variant<archive_error::DestinationExists, archive_error::InvalidZip, archive_error::Io,
                 archive_error::UnsafePath, archive_error::SymbolicLink, archive_error::SpecialEntry,
                 archive_error::Encrypted, archive_error::Duplicate, archive_error::TooManyEntries,
                 archive_error::FileTooLarge, archive_error::TotalTooLarge>;
std::string archive_error_message(const ArchiveError& error);

struct ExtractionSummary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The destination must not exist; on any failure after it was made it is removed again.
std::expected<ExtractionSummary, ArchiveError> extract_package_archive(std::span<const std::uint8_t> zip,
                                                                       const std::filesystem::path& destination,
                                                                       const PackageLimits& limits = {});

// No ":", no trailing space or dot, and a stem that is no device name: a name every file system can hold.
bool is_portable_path_segment(std::string_view segment);

}  // namespace nomvel::desktop
