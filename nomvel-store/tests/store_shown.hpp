/*
 * Turns query rows and store results into one-line texts. The describe overloads build on one
 * another: a row's text is the texts of its fields joined by separators, an absent optional reads
 * as "none", and a Bytes value shows only its size. Tests enter through shown, which hands a
 * successful value to describe.
 */
#pragma once
// Values read by the store as short texts, so that tables of cases compare one expected text per row: a failure
// shows its display text.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/queries.hpp"

namespace nomvel::store::test_support {

// Declared ahead of its definition because the row overloads below may call it for their fields,
// and for standard types a function finds only what is declared above it.
template <class T>
std::string describe(const std::optional<T>& value);

inline std::string describe(bool value) { return value ? "true" : "false"; }
inline std::string describe(const std::string& value) { return value; }
inline std::string describe(const Bytes& value) { return std::to_string(value.size()) + " bytes"; }
// Stream formatting drops trailing zeros: 0.5 reads "0.5", where std::to_string would give
// "0.500000".
inline std::string describe(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// For a bool the plain overload above wins over this template, so flags read "true" and "false",
// not 1 and 0.
template <std::integral T>
std::string describe(T value) {
  return std::to_string(value);
}
// Long texts show as their length.
inline std::string describe_text(const std::optional<std::string>& value) {
  if (!value) return "none";
  // The limit is inclusive: 64 bytes are shown whole, 65 read "65 bytes".
  return value->size() > 64 ? std::to_string(value->size()) + " bytes" : *value;
}
// The flag is shown beside the text, so a null reads "true none" and an absent value that is not
// null reads "false none".
inline std::string describe(const BoundedText& value) {
  return describe(value.is_null) + " " + describe_text(value.value);
}
inline std::string describe(const DownloadRow& row) {
  return row.session + " " + describe(row.revision) + " " + describe(row.terminal) + " " + row.payload;
}
inline std::string describe(const SessionSnapshotRow& row) {
  return describe(row.schema_version) + " " + describe_text(row.data);
}
inline std::string describe(const FocusRow& row) {
  return describe(row.active_space) + " / " + describe(row.active_item) + " / " + describe(row.splits);
}
inline std::string describe(const WorkEventSummary& s) {
  return describe(s.count) + " " + describe(s.lowest_revision) + " " + describe(s.highest_revision) + " " +
         describe(s.authored_kinds) + " " + describe(s.objective_revision);
}
inline std::string describe(const WorkEventSpan& s) {
  return describe(s.count) + " " + describe(s.lowest_revision) + " " + describe(s.highest_revision);
}
inline std::string describe(const RecordMediaCounts& c) {
  return describe(c.in_step) + " " + describe(c.in_profile) + " " + describe(c.total_png_bytes);
}
inline std::string describe(const AuthoringReceipt& r) {
  return describe(r.request_digest) + " " + r.body;
}

// Defined after the overloads for built-in types, since describe(*value) on an integer finds only
// those declared above.
template <class T>
std::string describe(const std::optional<T>& value) {
  return value ? describe(*value) : "none";
}

template <class T>
std::string shown(const StoreResult<T>& read) {
  if (!read) return read.error().display_text();
  return describe(*read);
}

}  // namespace nomvel::store::test_support
