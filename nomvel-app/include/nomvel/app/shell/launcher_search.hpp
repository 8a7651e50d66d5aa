#pragma once
// The immediate answer to typed text in the launcher or on a new-tab page: the focused window's open tabs that match,
// one web search or one address, and the matching keyboard commands, assembled by the shared merge rules. Slower
// sources (stored history and bookmarks, the search providers) add to this list later; whether the stored sources
// are asked at all is decided here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/ipc/search.hpp"

namespace nomvel::core {
struct Tab;
}

namespace nomvel::app {

struct ShellState;
class FaviconCache;

// The core prefix rule's scopes as the search names them.
enum class SearchShortcutKind : std::uint8_t { none = 0, tabs = 1, history = 2, notes = 3, commands = 4 };

// How many matching tabs the search keeps before the merge caps them.
inline constexpr std::size_t kSearchTabCandidates = 4;
// A longer searched text gets the immediate results but no stored-source search.
inline constexpr std::size_t kSearchStoreTextMaxBytes = 4'096;
inline constexpr std::string_view kOpenAddressTitlePrefix = "Open ";
inline constexpr std::string_view kOpenAddressDetail = "New Tab";

// "Google", "DuckDuckGo", "Bing", "Brave Search" or "Custom search".
std::string_view search_engine_display_name(core::search::SearchEngine engine);

struct ComputedSearch {
  SearchShortcutKind shortcut = SearchShortcutKind::none;
  std::string searched;  // the text after the shortcut, trimmed at its start
  std::vector<ipc::SearchResult> results;  // merged and capped
};
// The immediate results for the focused window; `newtab_surface` says the search comes from a new-tab page, which
// is offered no commands and whose icons are for the chrome rather than the panel.
ComputedSearch compute_search(ShellState& state, FaviconCache& cache, std::string_view text, bool newtab_surface);

struct SearchStoreJobFlags {
  bool include_history = false;
  bool regular = false;  // no shortcut and a profile that is not private
  friend bool operator==(const SearchStoreJobFlags&, const SearchStoreJobFlags&) = default;
};
// Whether the stored sources are searched for the text after the shortcut, and with which flags: only for no
// shortcut or "@history", a text of at most 4,096 bytes, and when "@history" was typed, `search.history` is on, or
// the search is a regular one.
std::optional<SearchStoreJobFlags> search_store_job_flags(SearchShortcutKind shortcut, std::string_view searched,
                                                          bool history_setting, bool private_profile);

// ---- The open-tab record handed to the Work side ----

inline constexpr std::string_view kOpenTabSearchHitTag = "open_tab";
// A field the caller adds to the record: a text under its key.
struct SearchHitField {
  std::string key;
  std::string value;
};
// One open tab as a JSON object: {"tag":"open_tab","id":<the tab's id>,"kind":"tab","title":..,"host":..} then the
// caller's fields in their order. The host is that of the tab's address, empty without one. A caller's field never
// stands in for one of the record's own keys, nor repeats a key it already gave: such a field is left out.
std::string open_tab_search_hit(const core::Tab& tab, core::ids::ItemId item, std::span<const SearchHitField> extra);

// ---- The current search ----

// What the providers outside the shell may add to one search.
inline constexpr std::size_t kProviderMergeLimit = 6;

// The one search of the shell: what was typed, under which context, and what it found so far.
struct CurrentSearch {
  ipc::SearchContext context;
  std::string text;
  ComputedSearch computed;
  std::vector<ipc::SearchResult> merged;  // every result so far, before the merge rules
  std::uint64_t number = 0;
  bool pending = false;  // a provider may still answer
  bool store_pending = false;  // the stored sources were asked and have not answered
};
struct LauncherSearchState {
  std::optional<CurrentSearch> current;
  std::uint64_t counter = 0;  // skips 0
};

// True only with a focused window whose number, profile and active space the context names; a new-tab context
// ("newtab:" and the 26-character identifier, optionally ":" and up to 20 digits) must also name the window's active
// tab, a tab without an address, while no tool view is shown.
bool check_search_context(const ShellState& state, const ipc::SearchContext& context);
// Refused silently when the context does not check; otherwise the search becomes the current one and its immediate
// results are sent.
void start_search(ShellState& state, FaviconCache& cache, const ipc::SearchContext& context, std::string_view text);
// A provider's result is kept only when its action fits its kind: a suggestion or a search opens a public web
// address, a note opens a note. A provider never adds a command: only the shell's own table offers those.
bool provider_result_admissible(const ipc::SearchResult& result);
// A provider's answer for the current search (same context and request id, context still checking): the first 6 of
// its results, less those not admissible, join the current ones and the list is assembled and sent again.
void merge_search_answer(ShellState& state, FaviconCache& cache, const ipc::SearchContext& context,
                         std::string_view request_id, std::vector<ipc::SearchResult> results);
// The provider finished: the search is no longer pending and its results are sent again.
void end_search_answer(ShellState& state, const ipc::SearchContext& context, std::string_view request_id);
// The first steps of running a chosen result: the current result with exactly that action, while the context checks
// and is the current search's; nothing otherwise, and the run is then refused as out of scope.
const ipc::SearchResult* chosen_search_result(const ShellState& state, const ipc::SearchContext& context,
                                              const ipc::SearchAction& action);
// An address opened from a suggestion or a web search puts the searched text into the profile's search history,
// unless the profile is private; true when it was sent to the store.
bool record_chosen_search(ShellState& state, const ipc::SearchResult& chosen);
// Sends the current search's results (and whether more may follow) to the front-end again.
void send_current_search(ShellState& state);
// Forgets the current search when it has that context text.
void cancel_search(ShellState& state, std::string_view context_text);

}  // namespace nomvel::app
