#pragma once
// Search shortcuts: a keyword such as "w" or "gh" typed before a query (or "!w" anywhere in it) sends the query to one
// named site instead of the default engine. The list lives in the setting "search.shortcuts"; an empty setting stands
// for the built-in list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/search/engines.hpp"

namespace nomvel::core::search::shortcuts {

struct SearchShortcut {
  // A built-in shortcut's id, or "custom:" followed by anything for a user's own.
  std::string id;
  std::string name;
  std::vector<std::string> keywords;
  // https template with exactly one "{query}".
  std::string search_url;
  // Opened when the query is empty.
  std::string home_url;
  // The host of home_url, exactly.
  std::string domain;
  // Whose suggestion endpoint serves this shortcut.
  std::optional<SearchEngine> suggestions;
  bool enabled = true;

  friend bool operator==(const SearchShortcut&, const SearchShortcut&) = default;
};

// Fields in declaration order; suggestions is left out when none.
NOMVEL_JSON_TYPE(SearchShortcut);

using SearchShortcutList = std::vector<SearchShortcut>;

inline constexpr std::size_t kMaxShortcuts = 64;
inline constexpr std::size_t kMaxShortcutListBytes = 32768;
inline constexpr std::size_t kMaxShortcutIdBytes = 80;
inline constexpr std::size_t kMaxShortcutNameBytes = 80;
inline constexpr std::size_t kMaxShortcutKeywords = 8;
inline constexpr std::size_t kMaxShortcutKeywordBytes = 32;
inline constexpr std::size_t kMaxShortcutUrlBytes = 2048;

enum class ShortcutQueryKind : std::uint8_t { Keyword, Bang, Plain };

struct ShortcutQuery {
  ShortcutQueryKind kind = ShortcutQueryKind::Plain;
  // Absent for Plain.
  std::optional<std::string> shortcut_id;
  std::string query;

  friend bool operator==(const ShortcutQuery&, const ShortcutQuery&) = default;
};

// "gh rust" (keyword first, unless the first word is one of the common words that are never taken as keywords),
// "!gh rust" or "rust !gh" (bang anywhere), or Plain. The text is not trimmed first: "gh " is the keyword with an
// empty query.
ShortcutQuery parse_shortcut_query(std::span<const SearchShortcut> list, std::string_view text);

// The first enabled shortcut with exactly this id.
const SearchShortcut* find_search_shortcut(std::span<const SearchShortcut> list, std::string_view id);
// The first enabled shortcut with this keyword, ignoring ASCII case.
const SearchShortcut* find_shortcut_by_keyword(std::span<const SearchShortcut> list, std::string_view word);

// The shortcut's page for the query: its home page for a blank query, otherwise search_url with "{query}" filled in
// (spaces as "%20"); none when the search gate refuses the query or the result is not public web.
std::optional<url::Url> shortcut_search_url(const SearchShortcut& shortcut, std::string_view query);

// Whether the text is acceptable as a shortcut's search_url: https, public web, no fragment, "{query}" exactly once in
// the path or the query.
bool is_valid_shortcut_url_template(std::string_view text);

// The validated list of the setting's text (the built-in list for ""), or none when any entry breaks a rule.
// Entries of retired built-ins are dropped silently.
std::optional<SearchShortcutList> parse_search_shortcuts(std::string_view text);

// The built-in list, parsed from its embedded text (once). The program stops if that text does not read.
SearchShortcutList builtin_search_shortcuts();
// The reader behind it, over any text: the list, or the program stops with a line on standard error.
SearchShortcutList read_builtin_search_shortcuts(std::string_view text);

// The setting's text for the list, or none when that text would not read back.
std::optional<std::string> search_shortcuts_to_json(std::span<const SearchShortcut> list);

}  // namespace nomvel::core::search::shortcuts

namespace nomvel::core::search {

// The URL to open for text typed into the address field or the launcher: an enabled shortcut's page when the text
// names one, otherwise the default engine's search or the address itself.
std::optional<url::Url> search_url_for_input(std::span<const shortcuts::SearchShortcut> list, std::string_view text,
                                             SearchEngine engine, std::string_view custom_template);

}  // namespace nomvel::core::search
