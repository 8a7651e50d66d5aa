#pragma once
// The metadata block a userscript opens with ("// ==UserScript==" ... "// ==/UserScript=="), read into a record, and
// the list of capabilities the block asks for. The grammar is strict and bounded so a stored source always reads back
// the same way; every refusal names the line it stopped at.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/injection.hpp"

namespace nomvel::core::userscripts {

inline constexpr std::size_t kUserscriptMaxSourceBytes = 2'097'152;
inline constexpr std::string_view kHeaderLine = "// ==UserScript==";
inline constexpr std::string_view kEndLine = "// ==/UserScript==";
inline constexpr std::size_t kMaxHeaderBytes = 65'536;
inline constexpr std::size_t kMaxHeaderLines = 256;
inline constexpr std::size_t kMaxLineBytes = 4'096;
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxNamespaceBytes = 512;
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxDescriptionBytes = 2'048;
inline constexpr std::size_t kMaxPatternValueBytes = 2'048;
inline constexpr std::size_t kMaxGrantBytes = 64;
inline constexpr std::size_t kMaxGrants = 64;

struct UserscriptRunAt {
  enum class Kind : std::uint8_t { DocumentStart, DocumentEnd, DocumentIdle, Other };
  Kind kind = Kind::DocumentEnd;
  std::string other;  // `Other` only: the value as written
  friend bool operator==(const UserscriptRunAt&, const UserscriptRunAt&) = default;
};

struct UnknownKey {
  std::string key;
  std::uint16_t line = 0;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

struct UserscriptMetadata {
  std::string name;
  std::optional<std::string> namespace_;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<UserscriptRunAt> run_at;
  // In order; "none" is kept as an absent entry.
  std::vector<std::optional<std::string>> grants;
  std::vector<UnknownKey> unknown_keys;  // their values are not kept
  InjectionGrant grant;                  // from "match" and "exclude-match", both options false
  bool runs_in_frames = true;            // false with "noframes"
};

struct UserscriptCapability {
  enum class Kind : std::uint8_t {
    RunsInPages,
    UnknownKey,
    UnknownRunAt,
    RunAtIdle,
    GrantNone,
    Grant,
    FileAccess,
    FileOnly,
    GrantOptions,
  };
  Kind kind = Kind::RunsInPages;
  std::string text;  // the key, run-at value or grant name for the kinds that carry one
  friend bool operator==(const UserscriptCapability&, const UserscriptCapability&) = default;
};

struct UserscriptCapabilities {
  std::vector<UserscriptCapability> list;  // `RunsInPages` always first
  // Nothing beyond `RunsInPages` and `FileAccess` is asked for.
  bool standard_only = false;
  // Left for a caller that records the user's approval of the other capabilities; never set when the list is built.
  bool approved = false;
};

// Line numbers count from 1 at the header line.
struct UserscriptMetadataError {
  struct EmptySource {
    friend bool operator==(const EmptySource&, const EmptySource&) = default;
  };
  struct SourceTooLarge {
    std::uint64_t length = 0;
    std::uint64_t limit = kUserscriptMaxSourceBytes;
    friend bool operator==(const SourceTooLarge&, const SourceTooLarge&) = default;
  };
  struct EmbeddedNul {
    friend bool operator==(const EmbeddedNul&, const EmbeddedNul&) = default;
  };
  struct MissingHeader {
    friend bool operator==(const MissingHeader&, const MissingHeader&) = default;
  };
  struct UnterminatedHeader {
    friend bool operator==(const UnterminatedHeader&, const UnterminatedHeader&) = default;
  };
  struct HeaderTooLarge {
    std::uint64_t bytes = 0;
    std::uint64_t limit = kMaxHeaderBytes;
    friend bool operator==(const HeaderTooLarge&, const HeaderTooLarge&) = default;
  };
  struct TooManyLines {
    std::uint32_t line = 0;
    std::uint32_t limit = kMaxHeaderLines;
    friend bool operator==(const TooManyLines&, const TooManyLines&) = default;
  };
  struct LineTooLong {
    std::uint32_t line = 0;
    std::uint64_t length = 0;
    std::uint64_t limit = kMaxLineBytes;
    friend bool operator==(const LineTooLong&, const LineTooLong&) = default;
  };
  struct MalformedLine {
    std::uint32_t line = 0;
    friend bool operator==(const MalformedLine&, const MalformedLine&) = default;
  };
  struct TooManyEntries {
    std::uint32_t count = kMaxEntries + 1;
    std::uint32_t limit = kMaxEntries;
    friend bool operator==(const TooManyEntries&, const TooManyEntries&) = default;
  };
  struct KeyTooLong {
    std::uint32_t line = 0;
    friend bool operator==(const KeyTooLong&, const KeyTooLong&) = default;
  };
  struct InvalidKey {
    std::uint32_t line = 0;
    friend bool operator==(const InvalidKey&, const InvalidKey&) = default;
  };
  struct MissingValue {
    std::uint32_t line = 0;
    std::string key;
    friend bool operator==(const MissingValue&, const MissingValue&) = default;
  };
  struct ValueTooLong {
    std::uint32_t line = 0;
    std::uint64_t length = 0;
    std::uint64_t limit = 0;
    std::string key;
    friend bool operator==(const ValueTooLong&, const ValueTooLong&) = default;
  };
  // Also a value that is not valid UTF-8.
  struct ControlCharacter {
    std::uint32_t line = 0;
    friend bool operator==(const ControlCharacter&, const ControlCharacter&) = default;
  };
  struct DuplicateKey {
    std::uint32_t line = 0;
    std::string key;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
  };
  struct MissingName {
    friend bool operator==(const MissingName&, const MissingName&) = default;
  };
  struct MissingMatch {
    friend bool operator==(const MissingMatch&, const MissingMatch&) = default;
  };
  struct InvalidGrant {
    InjectionGrantError error;
    friend bool operator==(const InvalidGrant&, const InvalidGrant&) = default;
  };
  struct TooManyGrants {
    std::uint32_t count = kMaxGrants + 1;
    std::uint32_t limit = kMaxGrants;
    friend bool operator==(const TooManyGrants&, const TooManyGrants&) = default;
  };
  struct DuplicateGrant {
    std::uint32_t line = 0;
    friend bool operator==(const DuplicateGrant&, const DuplicateGrant&) = default;
  };
  // "none" together with named grants.
  struct ConflictingGrant {
    std::uint32_t line = 0;
    friend bool operator==(const ConflictingGrant&, const ConflictingGrant&) = default;
  };
  // "noframes" with a value.
  struct UnexpectedValue {
    std::uint32_t line = 0;
    std::string key;
    friend bool operator==(const UnexpectedValue&, const UnexpectedValue&) = default;
  };

  std::variant<EmptySource, SourceTooLarge, EmbeddedNul, MissingHeader, UnterminatedHeader, HeaderTooLarge,
               TooManyLines, LineTooLong, MalformedLine, TooManyEntries, KeyTooLong, InvalidKey, MissingValue,
               ValueTooLong, ControlCharacter, DuplicateKey, MissingName, MissingMatch, InvalidGrant, TooManyGrants,
               DuplicateGrant, ConflictingGrant, UnexpectedValue>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const UserscriptMetadataError&, const UserscriptMetadataError&) = default;
};

// Reads the metadata block at the start of `source`; the source after the end line is not read.
std::expected<UserscriptMetadata, UserscriptMetadataError> parse_userscript_metadata(std::string_view source);

UserscriptCapabilities userscript_capabilities(const UserscriptMetadata& metadata);

}  // namespace nomvel::core::userscripts
