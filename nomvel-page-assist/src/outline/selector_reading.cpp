#include "outline/selector_reading.hpp"

#include <cstddef>

namespace nomvel::page_assist {

namespace selector_rules {
namespace {

constexpr std::size_t kMaxSelectorNameChars = 64;

constexpr bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The tokenizer reads an identifier only from a name start, or from "-" followed by a name start or a second "-";
// anything else ("1a", "-1", a lone "-") becomes a number, a dimension or a delimiter, which no selector accepts.
bool starts_identifier(std::string_view name) {
  if (name.empty()) return false;
  if (is_name_start(name[0])) return true;
  return name[0] == '-' && name.size() > 1 && (is_name_start(name[1]) || name[1] == '-');
}

bool is_selector_name(std::string_view name) { return name.size() <= kMaxSelectorNameChars && starts_identifier(name); }

}  // namespace
}  // namespace selector_rules

bool compound_selector_reads_back(std::string_view selector) {
  using selector_rules::is_selector_name;
  const std::size_t first = selector.find_first_of("#.");
  const std::string_view tag = selector.substr(0, first);
  // A type selector is written lower-cased, so one with a capital does not come back as it was given.
  if (!tag.empty() && (!is_selector_name(tag) || tag.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != tag.npos)) {
    return false;
  }
  if (first == std::string_view::npos) return !tag.empty();
  for (std::size_t at = first; at < selector.size();) {
    const std::size_t next = selector.find_first_of("#.", at + 1);
    const std::string_view name = selector.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    if (!is_selector_name(name)) return false;
    if (next == std::string_view::npos) break;
    at = next;
  }
  return true;
}

}  // namespace nomvel::page_assist
