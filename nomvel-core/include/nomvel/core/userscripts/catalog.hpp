#pragma once
// Userscript records as storage keeps them (source with its digest), the checks of a change before it is written,
// and the bounded, sorted catalog of one profile. A stored row is re-checked in full every time it is read, so a
// damaged or foreign row never becomes a script.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/userscripts/metadata.hpp"

namespace nomvel::core::userscripts {

inline constexpr std::uint32_t kMetadataFormat = 1;
inline constexpr std::size_t kCatalogMaxScripts = 64;
inline constexpr std::uint64_t kCatalogMaxSourceBytes = 16'777'216;
// Names the digest and its version, so bytes stored under one digest are never read as another. 28 bytes.
inline constexpr std::string_view kSourceDigestTag = "nomvel-userscript-source-v1:";
static_assert(kSourceDigestTag.size() == 28);

using SharedSource = std::shared_ptr<const std::string>;
using SourceDigest = std::array<std::uint8_t, 32>;

struct UserscriptRecord {
  ids::UserscriptId id;
  std::int64_t revision = 1;  // kept by storage, at least 1
  bool enabled = false;
  std::uint32_t metadata_format = kMetadataFormat;
  SharedSource source;  // 1 to 2,097,152 bytes, no NUL byte
  SourceDigest source_sha256_v1{};
  UserscriptMetadata metadata;
  UserscriptCapabilities capabilities;
};

struct UserscriptCatalog {
  std::int64_t revision = 1;  // kept by storage
  std::vector<UserscriptRecord> scripts;  // ascending by identifier
  std::uint64_t total_source_bytes = 0;
};

struct UserscriptError {
  struct Metadata {
    UserscriptMetadataError error;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };
  struct SourceTooLarge {
    std::uint64_t length = 0;
    std::uint64_t limit = kUserscriptMaxSourceBytes;
    friend bool operator==(const SourceTooLarge&, const SourceTooLarge&) = default;
  };
  struct UnsupportedMetadataFormat {
    std::uint32_t found = 0;
    std::uint32_t supported = kMetadataFormat;
    friend bool operator==(const UnsupportedMetadataFormat&, const UnsupportedMetadataFormat&) = default;
  };
  struct DigestMismatch {
    ids::UserscriptId id;
    friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
  };
  struct TooManyScripts {
    std::uint64_t count = 0;
    std::uint64_t limit = kCatalogMaxScripts;
    friend bool operator==(const TooManyScripts&, const TooManyScripts&) = default;
  };
  struct CatalogTooLarge {
    std::uint64_t bytes = 0;
    std::uint64_t limit = kCatalogMaxSourceBytes;
    friend bool operator==(const CatalogTooLarge&, const CatalogTooLarge&) = default;
  };
  struct DuplicateId {
    ids::UserscriptId id;
    friend bool operator==(const DuplicateId&, const DuplicateId&) = default;
  };

  std::variant<Metadata, SourceTooLarge, UnsupportedMetadataFormat, DigestMismatch, TooManyScripts, CatalogTooLarge,
               DuplicateId>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const UserscriptError&, const UserscriptError&) = default;
};

// SHA-256 over `kSourceDigestTag` followed by the source.
SourceDigest hash_userscript_source(std::string_view source);

// Reads a stored row back into a record. A null source counts as empty.
std::expected<UserscriptRecord, UserscriptError> load_userscript_source(ids::UserscriptId id, std::int64_t revision,
                                                                        bool enabled, std::uint32_t metadata_format,
                                                                        SharedSource source,
                                                                        const SourceDigest& stored_digest);
// A record for a new or replaced source, in the current metadata format.
std::expected<UserscriptRecord, UserscriptError> new_userscript_record(ids::UserscriptId id, std::int64_t revision,
                                                                       bool enabled, SharedSource source);

// One change of a profile's userscript catalog.
struct UserscriptMutation {
  struct Create {
    ids::UserscriptId id;
    bool enabled = true;
    SharedSource source;
  };
  struct ReplaceSource {
    ids::UserscriptId id;
    std::int64_t expected_revision = 1;
    SharedSource source;
  };
  struct SetEnabled {
    ids::UserscriptId id;
    std::int64_t expected_revision = 1;
    bool enabled = true;
  };
  struct Delete {
    ids::UserscriptId id;
    std::int64_t expected_revision = 1;
  };
  std::variant<Create, ReplaceSource, SetEnabled, Delete> value;
};

// A create or replace runs the whole record check on its new source; the other kinds pass.
std::expected<void, UserscriptError> check_userscript_change(const UserscriptMutation& change);
// The quick form for a sender: the new source of a create or replace has 1 to 2,097,152 bytes and no NUL byte.
bool check_userscript_change_source(const UserscriptMutation& change);

std::expected<UserscriptCatalog, UserscriptError> build_userscript_catalog(std::int64_t revision,
                                                                           std::vector<UserscriptRecord> records);
// Null when the catalog holds no such script.
const UserscriptRecord* find_userscript(const UserscriptCatalog& catalog, ids::UserscriptId id);

}  // namespace nomvel::core::userscripts
