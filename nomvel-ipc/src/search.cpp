/*
 * Describes search requests' context and their results to the JSON layer, and decides which
 * surface shows the results. The choice rests on the session id inside the optional context alone.
 */
#include "nomvel/ipc/search.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

using json::required;

// Keys that are not named here are passed over on reading, so a sender may attach more to the
// context.
NOMVEL_JSON_TYPE(SearchContext) {
  using T = SearchContext;
  static const auto& decl = json::record<T>(modules::kLib, "SearchContext")
                                .field("window_id", &T::window_id, required)
                                .field("session_id", &T::session_id, required)
                                .field("request_id", &T::request_id, required)
                                .field("profile_id", &T::profile_id, required)
                                .field("space_id", &T::space_id, required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SearchResult) {
  using T = SearchResult;
  static const auto& decl = json::record<T>(modules::kLib, "SearchResult")
                                .field("kind", &T::kind, required)
                                .field("title", &T::title, required)
                                .field("detail", &T::detail, required)
                                .field("icon", &T::icon, required)
                                .field("action", &T::action, required)
                                .build();
  return decl;
}

// Defaulted outside the class, so these members are compiled in this file and the types they
// handle must be complete here, not at each use.
SearchResults::SearchResults() = default;
SearchResults::~SearchResults() = default;
SearchResults::SearchResults(const SearchResults&) = default;
// noexcept lets std::vector move elements when it grows; without it, copyable elements would be
// copied.
SearchResults::SearchResults(SearchResults&&) noexcept = default;
SearchResults& SearchResults::operator=(const SearchResults&) = default;
SearchResults& SearchResults::operator=(SearchResults&&) noexcept = default;
// Compares member by member, so a member added to the struct takes part without a change here.
bool operator==(const SearchResults&, const SearchResults&) = default;

// Only shortcut may be missing on input, and it then takes its default.
NOMVEL_JSON_TYPE(SearchResults) {
  using T = SearchResults;
  static const auto& decl = json::record<T>(modules::kLib, "SearchResults")
                                .field("shortcut", &T::shortcut, json::default_when_missing)
                                .field("pending", &T::pending, required)
                                .field("context", &T::context, required)
                                .field("query", &T::query, required)
                                .field("completion", &T::completion, required)
                                .field("results", &T::results, required)
                                .build();
  return decl;
}

// A missing context goes to the panel, as does a session id without the prefix. If the prefix were
// "tab-", "tab-7" would go to the new tab page and "my-tab-7" to the panel.
SearchResultsTarget search_results_target(const std::optional<SearchContext>& context) {
  // The context is tested first because reading an empty optional is undefined behaviour.
  if (context && context->session_id.starts_with(kNewTabSessionPrefix)) return SearchResultsTarget::NewTabPage;
  return SearchResultsTarget::Panel;
}

}  // namespace nomvel::ipc
