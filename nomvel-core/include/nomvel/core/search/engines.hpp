#pragma once
// The profile's default search engine: the four built-in engines and the user's custom template, the URLs of their
// result pages and suggestion endpoints, and the recognition of a built-in engine's results page.
//
// Every URL builder answers none rather than a URL that is not public web, so a template that was accepted once but
// now points at an internal host, carries a user name or grows past 8,192 bytes with its query never yields a URL.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {
class AddressText;
}  // namespace nomvel::core

namespace nomvel::core::search {

// Stored and compared by value and by id text; the order is fixed.
enum class SearchEngine : std::uint8_t { Google = 0, DuckDuckGo = 1, Bing = 2, Brave = 3, Custom = 4 };

// Exact, case-sensitive id texts: "google", "duckduckgo", "bing", "brave", "custom".
std::optional<SearchEngine> parse_search_engine_id(std::string_view id);
std::string_view search_engine_id(SearchEngine engine);
// Written as its id text; any other text fails to read.
NOMVEL_JSON_TYPE(SearchEngine);

inline constexpr std::size_t kMaxSearchTemplateBytes = 2048;

// The built-in engine's results page for the query; none for Custom and for queries the search gate refuses.
std::optional<url::Url> web_search_url(SearchEngine engine, std::string_view query);
// As web_search_url, but Custom fills the custom template's "{searchTerms}".
std::optional<url::Url> search_url_for_engine(SearchEngine engine, std::string_view query,
                                              std::string_view custom_template);
// The search URL when the address text would be searched, otherwise the URL the address field loads for it.
std::optional<url::Url> search_or_navigate_url(SearchEngine engine, std::string_view address_text,
                                               std::string_view custom_template);
std::optional<url::Url> search_or_navigate_url(SearchEngine engine, AddressText address_text,
                                               std::string_view custom_template);
// The engine's suggestion endpoint for the trimmed query; none for Custom and for text over 8,192 bytes. Callers check
// suggestion_text_is_allowed first: no gate is applied here.
std::optional<url::Url> search_suggestions_url(SearchEngine engine, std::string_view query);

// An https, public web template with exactly one "{searchTerms}", placed in the query.
bool is_valid_search_url_template(std::string_view custom_template);

// A page on one of the built-in engines' search hosts whose query has a "q" pair.
bool is_search_results_url(std::string_view url_text);

}  // namespace nomvel::core::search
