#pragma once
// The search shared by the launcher and the New Tab page (module "nomvel_ipc"): the results of one request, the
// action each result runs, and the context that ties results and the chosen action to that request; and where
// native delivers the results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// Ties a search, its results and the action chosen from them to one request.
struct SearchContext {
  std::string window_id;
  std::string session_id;  // the launcher's presentation session, or for a New Tab page a text beginning "newtab:"
  std::string request_id;  // the asker's own
  std::string profile_id;
  std::string space_id;
  friend bool operator==(const SearchContext&, const SearchContext&) = default;
};
NOMVEL_JSON_TYPE(SearchContext);

struct SearchResult {
  std::string kind;  // a short text by which the chrome groups and marks results
  std::string title;
  std::string detail;
  std::optional<IconRef> icon;
  SearchAction action;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
NOMVEL_JSON_TYPE(SearchResult);

// The answer to one search. Only `shortcut` may be absent when read; it then reads as null.
struct SearchResults {
  std::optional<std::string> shortcut;  // the search shortcut that applies to the query
  bool pending = false;                 // more results may follow
  std::optional<SearchContext> context;
  std::string query;
  // The host the search field may complete the typed text to; the field still applies it only when it extends
  // exactly what was typed.
  std::optional<std::string> completion;
  std::vector<SearchResult> results;

  SearchResults();
  ~SearchResults();
  SearchResults(const SearchResults&);
  SearchResults(SearchResults&&) noexcept;
  SearchResults& operator=(const SearchResults&);
  SearchResults& operator=(SearchResults&&) noexcept;
  friend bool operator==(const SearchResults&, const SearchResults&);
};
NOMVEL_JSON_TYPE(SearchResults);

// The start of a New Tab page's session text.
inline constexpr std::string_view kNewTabSessionPrefix = "newtab:";

// Where results are delivered: the New Tab page of the context's window, or the launcher ("panel").
enum class SearchResultsTarget : std::uint8_t { NewTabPage, Panel };

// The New Tab page when the context's session begins with "newtab:"; the launcher otherwise, also without a context.
SearchResultsTarget search_results_target(const std::optional<SearchContext>& context);

// What the launcher's search logs when it refuses a query.
inline constexpr std::string_view kLauncherSearchOutsideSession = "launcher: search refused outside a presented session";
inline constexpr std::string_view kLauncherSearchQueueFull = "launcher: search refused by a full actor queue";

namespace events {
inline constexpr std::string_view kSearchPage = "nomvel:search";
inline constexpr std::string_view kSearchTyped = "search-changed";
}  // namespace events

}  // namespace nomvel::ipc
