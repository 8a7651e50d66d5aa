#pragma once
// Which model or engine a public web search may name, and the check of one search request.

#include <array>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/search_records.hpp"

namespace nomvel::core::work::search {

// The models whose built-in web search Work may use through the "open_ai" provider.
inline constexpr std::array<std::string_view, 3> kOpenAiSearchModels = {"gpt-6-luna", "gpt-4.1-mini", "gpt-5.6-luna"};
// The search engines whose results page a "browser" search reads.
inline constexpr std::array<std::string_view, 5> kBrowserSearchEngines = {"google", "duckduckgo", "bing", "brave",
                                                                          "custom"};
inline constexpr std::size_t kNativeModelIdBytes = 160;

// "open_ai": one of the fixed models; "browser": one of the engine ids; "native": 1 to 160 printable ASCII bytes
// without space, double quote or backslash, so that the id can be sent in a request as it is.
bool is_search_provider_id(WorkSearchProvider provider, std::string_view model);

// The model passes `is_search_provider_id` and the query the bounded text check; `Invalid` otherwise.
WorkCheck check_search_request_text(const WorkPublicSearchScope& scope);

}  // namespace nomvel::core::work::search
