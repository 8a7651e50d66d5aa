#pragma once
// The one failure value of every store operation. It carries SQLite's own failures unchanged, the failures of
// reading a row, and the store's own fixed texts; its display text is what logs and the start-up failure screen
// see, so each kind's text is fixed and code tells failures apart by kind, never by parsing the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nomvel::store {

// SQLite's storage classes, named in failure texts as "Null", "Integer", "Real", "Text" and "Blob".
enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };
std::string_view storage_class_name(StorageClass storage_class);

namespace store_error {
// A failure SQLite reported, with its primary and extended result codes and the connection's message.
struct EngineFailure {
  std::int32_t code = 0;
  std::int32_t extended_code = 0;
  std::optional<std::string> message;
  friend bool operator==(const EngineFailure&, const EngineFailure&) = default;
};
struct NoRow {
  friend bool operator==(const NoRow&, const NoRow&) = default;
};
struct ColumnIndex {
  std::size_t index = 0;
  friend bool operator==(const ColumnIndex&, const ColumnIndex&) = default;
};
struct ColumnType {
  std::size_t index = 0;
  std::string name;  // as SQLite names the result column (the expression text for an expression)
  StorageClass found = StorageClass::Null;
  friend bool operator==(const ColumnType&, const ColumnType&) = default;
};
struct ColumnConversion {
  std::size_t index = 0;
  StorageClass found = StorageClass::Null;
  std::string cause;  // the cause's display text
  friend bool operator==(const ColumnConversion&, const ColumnConversion&) = default;
};
struct IntegerRange {
  std::size_t index = 0;
  std::int64_t value = 0;
  friend bool operator==(const IntegerRange&, const IntegerRange&) = default;
};
struct TextEncoding {
  std::size_t index = 0;
  std::string cause;  // the UTF-8 decoding failure's text
  friend bool operator==(const TextEncoding&, const TextEncoding&) = default;
};
struct ParameterCount {
  std::size_t given = 0;
  std::size_t expected = 0;
  friend bool operator==(const ParameterCount&, const ParameterCount&) = default;
};
// An outside cause (an OS failure, a value that cannot be bound, a fixed text that is not a store message), kept as
// its display text so the value stays plain data that moves between threads.
struct BoundValueFailure {
  std::string cause;
  friend bool operator==(const BoundValueFailure&, const BoundValueFailure&) = default;
};
struct PathFailure {
  std::string path;  // the path's bytes as the file system holds them
  friend bool operator==(const PathFailure&, const PathFailure&) = default;
};
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
struct InvalidData {
  friend bool operator==(const InvalidData&, const InvalidData&) = default;
};
}  // namespace store_error

class StoreError {
 public:
  // In the order of `Payload`'s alternatives.
  enum class Kind : std::uint8_t {
    EngineFailure,
    NoRow,
    ColumnIndex,
    ColumnType,
    ColumnConversion,
    IntegerRange,
    TextEncoding,
    ParameterCount,
    BoundValueFailure,
    PathFailure,
    Message,
    InvalidData,
  };
  using Payload = std::variant<store_error::EngineFailure, store_error::NoRow, store_error::ColumnIndex,
                               store_error::ColumnType, store_error::ColumnConversion, store_error::IntegerRange,
                               store_error::TextEncoding, store_error::ParameterCount,
                               store_error::BoundValueFailure, store_error::PathFailure, store_error::Message,
                               store_error::InvalidData>;

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  StoreError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: every kind converts implicitly

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // The kind's payload, or null when the failure is of another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }
  std::string display_text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Payload payload_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The store's own fixed failure texts: a `Message` owning a copy of the text.
StoreError store_error_text(std::string_view text);

// What every write meets while the store is in session-recovery mode.
inline constexpr std::string_view kSessionRecoveryReadOnly = "session recovery mode is read-only";
// An OS failure of a file operation: the OS text followed by " (os error N)".
StoreError os_error(int error_number);

// Work storage's capacity test: only SQLite failures whose message is exactly one of the Work schema's capacity
// texts are capacity; every other failure is a storage failure.
enum class WorkStorageOutcome : std::uint8_t { Capacity, StorageFailure };
WorkStorageOutcome map_work_payload_budget_error(StoreError error);

// ---- Fixed-text adapters -------------------------------------------------------------------------------------
// The inner cause of a failed encoding, decoding or check is dropped, never chained: the failure is the store's
// fixed text alone.

inline constexpr std::string_view kSessionBackupRepairNotEncoded = "session backup repair could not be encoded";
inline constexpr std::string_view kBlockerSitePreferencesNotEncoded = "blocker site preferences cannot be encoded";
inline constexpr std::string_view kInvalidActiveDownloadCohort = "invalid active download cohort";
inline constexpr std::string_view kInvalidDownloadRecord = "invalid download record";
inline constexpr std::string_view kInvalidDownloadPreferences = "invalid download preferences";
inline constexpr std::string_view kUserscriptDigestInvalid = "userscript digest is invalid";
inline constexpr std::string_view kPagePermissionCatalogInvalid = "page-permission catalog is invalid";

template <class T, class E>
StoreResult<T> with_fixed_text(std::expected<T, E>&& step, std::string_view text) {
  if (!step) return std::unexpected(store_error_text(text));
  return std::move(*step);
}

template <class E>
StoreResult<void> with_fixed_text(std::expected<void, E>&& step, std::string_view text) {
  if (!step) return std::unexpected(store_error_text(text));
  return {};
}

// A stored userscript source digest as its 32-byte value.
StoreResult<std::array<std::uint8_t, 32>> userscript_digest(std::span<const std::uint8_t> stored);

}  // namespace nomvel::store
