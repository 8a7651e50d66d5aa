/*
 * Turns a field or variant key, given as text, raw bytes or a position, into its index in a list
 * of declared names, or into the error text that refuses it. Text and byte keys go through one
 * linear search, while positions are only checked against the list's size. A field that matches
 * nothing is still accepted when its table's policy is open; a variant has no such way out.
 * Nothing is kept between calls.
 */
#include "nomvel/json/names.hpp"

#include <cstring>

#include "nomvel/json/reader.hpp"
#include "utf8_sequence.hpp"

namespace nomvel::json {

namespace {

// Views the same bytes without copying or checking them, so the result lives only as long as they
// do and may hold ill-formed UTF-8.
std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string in_backquotes(std::string_view name) {
  std::string out(1, '`');
  out += name;
  out += '`';
  return out;
}

}  // namespace

// Matches bytes exactly, case included; if a name is listed twice, the lower index wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  // Names are short: comparing the first byte first keeps most misses from reaching the full comparison.
  if (name.empty()) {
    // An empty name is handled apart because the main loop reads name[0]; there, equal sizes also
    // guarantee that n[0] exists.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) return i;
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names[i];
    if (n.size() != name.size() || n[0] != name[0]) continue;
    std::size_t k = 1;
    while (k < n.size() && n[k] == name[k]) ++k;
    if (k == n.size()) return i;
  }
  return std::nullopt;
}

// For names `a` and `b` and key `c` this gives: unknown field `c`, expected `a` or `b`.
std::string unknown_field_text(std::span<const std::string_view> names, std::string_view key) {
  std::string out = "unknown field " + in_backquotes(key);
  if (names.empty()) return out + ", there are no fields";
  out += ", expected ";
  out += name_list(names.data(), names.size());
  return out;
}

std::string unknown_variant_text(std::span<const std::string_view> names, std::string_view text) {
  std::string out = "unknown variant " + in_backquotes(text);
  if (names.empty()) return out + ", there are no variants";
  out += ", expected ";
  out += name_list(names.data(), names.size());
  return out;
}

std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::string_view key) {
  if (const auto i = find_name(table.names, key)) return FieldMatch(*i);
  // Success without an index: the caller has to tell this apart from a declared field.
  if (table.policy == Policy::Open) return FieldMatch();
  return std::unexpected(unknown_field_text(table.names, key));
}

std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::span<const std::byte> key) {
  const auto text = as_text(key);
  if (const auto i = find_name(table.names, text)) return FieldMatch(*i);
  if (table.policy == Policy::Open) return FieldMatch();
  // The search compares the raw bytes; only the message needs them made well-formed.
  return std::unexpected(unknown_field_text(table.names, lossy_utf8(text)));
}

std::expected<FieldMatch, std::string> identify_field(const NameTable& table, std::uint64_t position) {
  // Compared at 64 bits before the cast, so a huge position cannot be narrowed into a valid index.
  if (position < table.names.size()) return FieldMatch(static_cast<std::size_t>(position));
  if (table.policy == Policy::Open) return FieldMatch();
  return std::unexpected("invalid value: integer `" + std::to_string(position) + "`, expected field index 0 <= i < " +
                         std::to_string(table.names.size()));
}

std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::string_view text) {
  if (const auto i = find_name(variants, text)) return *i;
  return std::unexpected(unknown_variant_text(variants, text));
}

std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::span<const std::byte> text) {
  if (const auto i = find_name(variants, as_text(text))) return *i;
  return std::unexpected(unknown_variant_text(variants, lossy_utf8(as_text(text))));
}

std::expected<std::size_t, std::string> identify_variant(std::span<const std::string_view> variants,
                                                         std::uint64_t position) {
  if (position < variants.size()) return static_cast<std::size_t>(position);
  return std::unexpected("invalid value: integer `" + std::to_string(position) + "`, expected variant index 0 <= i < " +
                         std::to_string(variants.size()));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a replacement takes three bytes, so 61 FF 62 grows from three bytes to
  // five.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    if (const auto n = detail::utf8_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Must advance by at least one byte, or the loop would never end.
    i += detail::utf8_ill_formed_length(bytes, i);
  }
  return out;
}

}  // namespace nomvel::json
