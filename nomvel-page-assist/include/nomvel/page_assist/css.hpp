#pragma once
// The result of checking a proposed site stylesheet: the cleaned text in its one-rule-per-line form with its counts,
// or why the whole sheet was refused. The name of a refusal is its display text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nomvel::page_assist {

enum class StylesheetRefusal : std::uint8_t { TooLarge, Forbidden, Malformed, Empty };

struct ValidatedStylesheet {
  std::string css;            // at most 20,480 bytes
  std::uint16_t kept = 0;     // style rules written, at every nesting level; saturating
  std::uint16_t dropped = 0;  // statements, rules and declarations left out; saturating
  bool operator==(const ValidatedStylesheet&) const = default;
};

// The stylesheet check the restyle guard runs again on a sheet it changed. It is pure, so a plain function.
using SiteStylesheetValidator = std::expected<ValidatedStylesheet, StylesheetRefusal> (*)(std::string_view css);

}  // namespace nomvel::page_assist
