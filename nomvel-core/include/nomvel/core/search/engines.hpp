#pragma once
// The profile's default search engine: the four built-in engines and the user's custom template, the URLs of their
// result pages and suggestion endpoints, and the recognition of a built-in engine's results page.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::core::search {

// Stored and compared by value and by id text; the order is fixed.
enum class SearchEngine : std::uint8_t { Google = 0, DuckDuckGo = 1, Bing = 2, Brave = 3, Custom = 4 };

// Exact, case-sensitive id texts: "google", "duckduckgo", "bing", "brave", "custom".
std::optional<SearchEngine> parse_search_engine_id(std::string_view id);
std::string_view search_engine_id(SearchEngine engine);

}  // namespace nomvel::core::search
