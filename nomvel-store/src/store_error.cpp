/*
 * Turns store failures into the texts people see and into the outcomes callers act on. A
 * StoreError holds one of several failure kinds as its payload, and display_text visits that
 * payload with DisplayText, which composes the text afresh on each call. The remaining functions
 * build errors from plain text or an errno value, sort engine failures into capacity and storage
 * outcomes, and check the length of a stored digest. No state is kept between calls.
 */
#include "nomvel/store/store_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "nomvel/core/utf8.hpp"

namespace nomvel::store {
namespace {

// The texts raised by the Work schema's capacity triggers and its payload budget check. Matched whole and
// byte for byte: the registry's own triggers raise look-alike texts ("work capacity exceeded") that are not Work
// storage's capacity.
constexpr std::array<std::string_view, 8> kWorkCapacityTexts{
    "Work capacity exceeded",
    "Work plan capacity exceeded",
    "Work event capacity exceeded",
    "Active Work capacity exceeded",
    "Work command capacity exceeded",
    "Work execution capacity exceeded",
    "Work authoring command capacity exceeded",
    "CHECK constraint failed: work_payload_budget",
};

std::string engine_text(const store_error::EngineFailure& f) {
  // A message carried by the failure wins over the code's description. Without one, code 5 gives
  // "Error code 5: database is locked".
  if (f.message) return *f.message;
  // SQLite describes every code it knows; for any other it falls back to its generic "unknown error", which the
  // store shows as its own fixed text.
  const char* described = sqlite3_errstr(f.extended_code);
  // The fallback is recognised by its text, got by asking for -1, which is no SQLite result code.
  const bool known = described != nullptr && std::strcmp(described, sqlite3_errstr(-1)) != 0;
  return fmt::format("Error code {}: {}", f.extended_code, known ? described : "Unknown errod code");
}

// std::visit needs an overload for every alternative of the payload, so a new failure kind without
// a text here does not compile.
struct DisplayText {
  std::string operator()(const store_error::EngineFailure& f) const { return engine_text(f); }
  std::string operator()(const store_error::NoRow&) const { return "Query returned no rows"; }
  std::string operator()(const store_error::ColumnIndex& f) const {
    return fmt::format("Invalid column index: {}", f.index);
  }
  std::string operator()(const store_error::ColumnType& f) const {
    return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(f.found), f.index, f.name);
  }
  std::string operator()(const store_error::ColumnConversion& f) const {
    return fmt::format("Conversion error from type {} at index: {}, {}", storage_class_name(f.found), f.index,
                       f.cause);
  }
  std::string operator()(const store_error::IntegerRange& f) const {
    return fmt::format("Integer {} out of range at index {}", f.value, f.index);
  }
  std::string operator()(const store_error::TextEncoding& f) const {
    return fmt::format("{} at index {}", f.cause, f.index);
  }
  std::string operator()(const store_error::ParameterCount& f) const {
    return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", f.given, f.expected);
  }
  std::string operator()(const store_error::BoundValueFailure& f) const { return f.cause; }
  std::string operator()(const store_error::PathFailure& f) const {
    // A path is bytes and need not be UTF-8, so it is made valid before it joins a display text.
    return "Invalid path: " + core::utf8::to_valid_lossy(f.path);
  }
  std::string operator()(const store_error::Message& f) const { return "Invalid parameter name: " + f.text; }
  std::string operator()(const store_error::InvalidData&) const { return "Query is not read-only"; }
};

}  // namespace

std::string_view storage_class_name(StorageClass storage_class) {
  switch (storage_class) {
    case StorageClass::Null: return "Null";
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
  }
  // Reached just for a value outside the enumerators, as each case above returns.
  return "Null";
}

std::string StoreError::display_text() const { return std::visit(DisplayText{}, payload_); }

StoreError store_error_text(std::string_view text) { return store_error::Message{std::string(text)}; }

StoreError os_error(int error_number) {
  // Error number 2 on Linux gives "No such file or directory (os error 2)". Pass an errno value
  // saved before any other call could change it.
  return store_error::BoundValueFailure{fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

WorkStorageOutcome map_work_payload_budget_error(StoreError error) {
  const auto* engine = error.get<store_error::EngineFailure>();
  // Capacity is told by the message alone, so an engine failure with just a code counts as a
  // storage failure.
  if (engine == nullptr || !engine->message) return WorkStorageOutcome::StorageFailure;
  const bool capacity = std::ranges::find(kWorkCapacityTexts, std::string_view(*engine->message)) !=
                        kWorkCapacityTexts.end();
  return capacity ? WorkStorageOutcome::Capacity : WorkStorageOutcome::StorageFailure;
}

StoreResult<std::array<std::uint8_t, 32>> userscript_digest(std::span<const std::uint8_t> stored) {
  std::array<std::uint8_t, 32> digest{};
  // Checked before the copy, which would run past the 32 bytes for a longer value and leave
  // trailing zeros for a shorter one.
  if (stored.size() != digest.size()) return std::unexpected(store_error_text(kUserscriptDigestInvalid));
  std::ranges::copy(stored, digest.begin());
  return digest;
}

}  // namespace nomvel::store
