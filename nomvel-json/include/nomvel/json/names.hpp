#pragma once
// Name tables and the one rule that identifies a received name against them. A field table is a record's keys in
// declaration order (a key's position is its field index) with its policy for keys it does not name; a variant table
// is an enumeration's texts in declaration order. A name matches exactly: same length, then the same bytes (no case
// folding, trimming or normalisation). Tables are plain data built at compile time; a name that is found costs no
// allocation, only a refusal builds a text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::json {

// Closed: a key outside the table is refused. Open: it is skipped with its value.
enum class Policy : std::uint8_t { Closed, Open };

struct NameTable {
  std::span<const std::string_view> names;
  Policy policy = Policy::Closed;
};

// The position of `name` among `names`, or none. Compares lengths first and bytes only on equal lengths.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name);

// A key identified: the field's index, or none when an open table skips it.
using FieldMatch = std::optional<std::size_t>;

// "unknown field `<key>`, expected <list>" ("…, there are no fields" for an empty table).
std::string unknown_field_text(std::span<const std::string_view> names, std::string_view key);
// "unknown variant `<text>`, expected <list>" ("…, there are no variants" for an empty table).
std::string unknown_variant_text(std::span<const std::string_view> names, std::string_view text);

// A key given as text.
std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::string_view key);
// A key given as raw bytes (from a source other than JSON): matched as bytes, shown in a refusal with every ill-formed
// UTF-8 sequence replaced by U+FFFD.
std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::span<const std::byte> key);
// A key given as a position: past the end it is refused by a closed table and skipped by an open one.
std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::uint64_t position);

std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::string_view text);
std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::span<const std::byte> text);
// A variant named by its position (a numeric tag): "invalid value: integer `<n>`, expected variant index 0 <= i <
// <count>" past the end.
std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::uint64_t position);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace nomvel::json
