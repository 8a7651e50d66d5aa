#pragma once
// What the launcher does with typed text besides searching the web: its scopes over the browser's own tabs, history,
// notes and commands; when typed text may leave the machine as a suggestion request; and how launcher results are
// scored, ordered, capped and completed to a host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core::search {

enum class SearchScope : std::uint8_t { All, Tabs, History, Notes, Commands };

struct ScopedText {
  SearchScope scope = SearchScope::All;
  // The text after the scope's prefix (or the whole trimmed text for All); a view into the argument.
  std::string_view text;

  friend bool operator==(const ScopedText&, const ScopedText&) = default;
};

// Prefixes "@tabs", "@history", "@notes" and ">" count only when the text ends or white space follows them.
ScopedText parse_search_scope(std::string_view text);

// Whether launcher text may be sent to a suggestion endpoint. Scoped text, shortcut bangs, addresses, paths,
// anything with "@", "/", "\" or ":" and control characters stay on the machine.
bool suggestion_text_is_allowed(std::string_view text);

// 100 for an exact title or address, 80 for a prefix, 40 when every word occurs somewhere, 0 otherwise; an empty
// query scores 1 so every candidate stays listed.
std::uint8_t address_match_score(std::string_view query, std::string_view title, std::string_view url);

// How many results of a kind the launcher keeps (bookmarks count under "history").
std::size_t result_kind_limit(std::string_view kind);
// Launcher results are sorted by this rank, ascending.
std::uint8_t result_kind_order(std::string_view kind);

// The host that completes a typed prefix, preferring the host without its "www." label; none unless the completion is
// longer than what was typed.
std::optional<std::string> complete_host_prefix(std::string_view typed, std::string_view candidate_url);

}  // namespace nomvel::core::search
