/*
 * Computes the results of a launcher search and keeps the one current search in
 * state.launcher_search. start_search fills it with tabs, a web search or address, and commands,
 * asks for the stored rows, and sends the view; provider answers are merged in later and each
 * change sends the view again. Every entry from outside is matched against the focused window, its
 * profile and its space through check_search_context, so answers and choices for a search that has
 * moved on have no effect. The merged list keeps the candidates gathered so far, while
 * computed.results holds what merge_search_results makes of them.
 */
#include "nomvel/app/shell/launcher_search.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/launcher_messages.hpp"
#include "nomvel/app/shell/search_merge.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/search/suggestions.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace launcher_search {

using core::search::SearchScope;

// All has no shortcut of its own and shares the return after the switch, as would a value outside
// the enum.
SearchShortcutKind shortcut_of_scope(SearchScope scope) {
  switch (scope) {
    case SearchScope::Tabs:
      return SearchShortcutKind::tabs;
    case SearchScope::History:
      return SearchShortcutKind::history;
    case SearchScope::Notes:
      return SearchShortcutKind::notes;
    case SearchScope::Commands:
      return SearchShortcutKind::commands;
    case SearchScope::All:
      break;
  }
  return SearchShortcutKind::none;
}

// The window's open tabs by most recent use, Favorites, Pinned and Today of its active space, the first four that
// the scorer matches.
void add_tab_results(ShellState& state, FaviconCache& cache, const ShellWindowRecord& window, std::string_view text,
                     IconSurface surface, std::vector<ipc::SearchResult>& results) {
  std::vector<core::ids::ItemId> tabs;
  for (const auto& placement :
       {core::ItemPlacement::favorites(window.active_space),
        core::ItemPlacement::in_space(window.active_space, core::ItemSection::Pinned),
        core::ItemPlacement::in_space(window.active_space, core::ItemSection::Today)}) {
    auto under = tabs_under_parent(state, placement);
    tabs.insert(tabs.end(), under.begin(), under.end());
  }
  // Recency is applied across the three sections together, so a recent Today tab can come before
  // an older favorite.
  order_items_most_recent_first(state.tables, tabs);
  std::size_t kept = 0;
  for (const auto id : tabs) {
    // Counts matches rather than tabs looked at, so tabs that do not match use up none of the
    // limit.
    if (kept == kSearchTabCandidates) break;
    const core::Item* item = core::items_get(state.tables.items, id);
    const core::Tab* tab = core::items_tab(state.tables.items, id);
    if (item == nullptr || tab == nullptr) continue;
    // A tab without an address is matched by its title alone, and below it gets an empty host.
    const std::string_view href = tab->url ? tab->url->href() : std::string_view{};
    if (core::search::address_match_score(text, tab->title, href) == 0) continue;
    const std::string host = tab->url ? std::string(tab->url->host()) : std::string();
    results.push_back({"tab", tab->title, host, favicon_for_item(cache, surface, *item, window.profile),
                       ipc::search_action::ActivateTab{id.to_string()}});
    ++kept;
  }
}

// One web search (a keyword shortcut's or the default engine's) or one address.
void add_search_or_address(const ShellState& state, FaviconCache& cache, const ShellWindowRecord& window,
                           std::string_view text, IconSurface surface, std::vector<ipc::SearchResult>& results) {
  const auto& search = state.settings.search;
  // A keyword shortcut has to be looked up again by id, because the parsed query only names it;
  // the pointer refers into the settings and serves for its name.
  const auto keyword = core::search::shortcuts::parse_shortcut_query(search.shortcuts, text);
  const core::search::shortcuts::SearchShortcut* shortcut =
      keyword.shortcut_id ? core::search::shortcuts::find_search_shortcut(search.shortcuts, *keyword.shortcut_id)
                          : nullptr;
  // The address is resolved as the address field resolves it, so that the result opens what typing it would.
  const auto target = core::interpret_address_text(text);
  // Gives the address to open for both outcomes, a search or a plain address. Without one there is
  // nothing to offer.
  const auto url = core::search::search_url_for_input(search.shortcuts, text, search.engine, search.custom_url);
  if (!url) return;
  const std::string href(url->href());
  // A matched keyword makes this a web search even if the text could also be read as an address,
  // and the detail then names the shortcut instead of the engine.
  if (shortcut != nullptr || target.kind == core::AddressTarget::Kind::Search) {
    const std::string detail =
        shortcut != nullptr ? shortcut->name : std::string(search_engine_display_name(search.engine));
    results.push_back({"search", std::string(text), detail, std::nullopt, ipc::search_action::OpenUrl{href}});
    return;
  }
  // Any other kind of target is neither searched nor opened, so it adds no result.
  if (target.kind != core::AddressTarget::Kind::Navigate) return;
  results.push_back({"url", std::string(kOpenAddressTitlePrefix) + href, std::string(kOpenAddressDetail),
                     favicon_for_url(cache, surface, window.profile, *url), ipc::search_action::OpenUrl{href}});
}

void add_command_results(ShellState& state, SearchScope scope, std::string_view text,
                         std::vector<ipc::SearchResult>& results) {
  // The offer takes the store by reference, so without a store no commands are offered.
  if (!state.ports.store) return;
  // Stays alive in this function because the query passed below may only refer to it.
  const std::string lowered = core::utf8::to_lower_full(text);
  std::vector<LauncherItem> commands;
  offer_launcher_commands(LauncherQuery{scope, lowered}, std::nullopt, *state.ports.store, commands);
  for (auto& command : commands) {
    results.push_back({"command", std::move(command.title), std::move(command.detail), std::nullopt,
                       ipc::search_action::RunCommand{std::move(command.id)}});
  }
}

// The text the view shows for a shortcut; a search over everything has none.
std::optional<std::string> shortcut_text(SearchShortcutKind shortcut) {
  switch (shortcut) {
    case SearchShortcutKind::tabs:
      return "@tabs";
    case SearchShortcutKind::history:
      return "@history";
    case SearchShortcutKind::notes:
      return "@notes";
    case SearchShortcutKind::commands:
      return ">";
    case SearchShortcutKind::none:
      break;
  }
  return std::nullopt;
}

// The host the first tab or history result's address completes the typed text to; none under a shortcut.
std::optional<std::string> search_completion(const ShellState& state, const CurrentSearch& current) {
  if (current.computed.shortcut != SearchShortcutKind::none) return std::nullopt;
  for (const auto& result : current.computed.results) {
    std::optional<std::string> address;
    // Only history addresses count here. A web search also opens an address, but its host is the
    // engine's, not a site the user is typing.
    if (const auto* open = std::get_if<ipc::search_action::OpenUrl>(&result.action); open && result.kind == "history") {
      address = open->url;
    } else if (const auto* tab = std::get_if<ipc::search_action::ActivateTab>(&result.action)) {
      // The result holds the tab as text, so it is parsed and looked up again; a tab closed since
      // the results were computed is skipped.
      const auto id = core::parse_canonical_ulid(tab->id);
      const core::Tab* found = id ? core::items_tab(state.tables.items, core::ids::ItemId(*id)) : nullptr;
      if (found != nullptr && found->url) address = std::string(found->url->href());
    }
    if (!address) continue;
    if (auto host = core::search::complete_host_prefix(current.computed.searched, *address)) return host;
  }
  return std::nullopt;
}

// Builds the whole view anew from the current search on each call, so the receiver gets the full
// state and no differences. With no current search or no event sink it does nothing.
void emit_current_search(ShellState& state) {
  const auto& current = state.launcher_search.current;
  if (!current || !state.ports.events) return;
  ipc::SearchResults view;
  view.shortcut = shortcut_text(current->computed.shortcut);
  // The two waits end separately: pending when the providers finish, store_pending when the stored
  // rows arrive. The view stops waiting once both are over.
  view.pending = current->pending || current->store_pending;
  view.context = current->context;
  view.query = current->text;
  view.results = current->computed.results;
  view.completion = search_completion(state, *current);
  state.ports.events->search_results(shell_event_window(state), view);
}

// The new-tab page's tab named by the context text, or nothing when the text is not a new-tab context at all.
struct NewTabContext {
  bool is_newtab = false;
  std::optional<core::ids::ItemId> tab;
};
// Accepts the prefix, a ULID, and optionally a colon with 1 to 20 digits. After the ULID, ":7"
// passes, while ":" and "7" do not. Malformed text still reports is_newtab, so that
// check_search_context rejects it instead of treating it as an ordinary session.
NewTabContext newtab_context_tab(std::string_view text) {
  if (!text.starts_with(ipc::kNewTabSessionPrefix)) return {};
  text.remove_prefix(ipc::kNewTabSessionPrefix.size());
  if (text.size() < core::kUlidTextLength) return {true, std::nullopt};
  const std::string_view rest = text.substr(core::kUlidTextLength);
  if (!rest.empty()) {
    // The substr is valid because rest is known to be non-empty; for a lone ":" it gives empty
    // digits, which the next test refuses.
    const std::string_view digits = rest.substr(1);
    if (rest.front() != ':' || digits.empty() || digits.size() > 20 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return {true, std::nullopt};
    }
  }
  const auto id = core::parse_canonical_ulid(text.substr(0, core::kUlidTextLength));
  if (!id) return {true, std::nullopt};
  return {true, core::ids::ItemId(*id)};
}

// Guards provider answers. The context has to equal that of the current search and still fit the
// window, so an answer to earlier typing, or one arriving after a switch of space, is dropped.
bool same_search(const ShellState& state, const ipc::SearchContext& context, std::string_view request_id) {
  const auto& current = state.launcher_search.current;
  return current && current->context == context && current->context.request_id == request_id &&
         check_search_context(state, context);
}

}  // namespace launcher_search

std::string_view search_engine_display_name(core::search::SearchEngine engine) {
  // Indexed by the enum's value, so the order here has to follow SearchEngine. A value past the
  // end takes the last name: 7, for example, gives "Custom search".
  static constexpr std::array<std::string_view, 5> kNames{"Google", "DuckDuckGo", "Bing", "Brave Search",
                                                          "Custom search"};
  const auto at = static_cast<std::size_t>(engine);
  return at < kNames.size() ? kNames[at] : kNames.back();
}

// Gathers the results that are available at once. Text scoped to history or notes gets none here,
// as those rows arrive later from the store or the providers.
ComputedSearch compute_search(ShellState& state, FaviconCache& cache, std::string_view text, bool newtab_surface) {
  const auto scoped = core::search::parse_search_scope(text);
  ComputedSearch computed;
  computed.shortcut = launcher_search::shortcut_of_scope(scoped.scope);
  computed.searched = std::string(scoped.text);
  const ShellWindowRecord* window = focused_window_record(state);
  // Even without a window the shortcut and the searched text are already filled in.
  if (window == nullptr) return computed;
  const IconSurface surface = newtab_surface ? IconSurface::Chrome : IconSurface::Panel;
  std::vector<ipc::SearchResult> results;
  const auto shortcut = computed.shortcut;
  if (shortcut == SearchShortcutKind::none || shortcut == SearchShortcutKind::tabs) {
    launcher_search::add_tab_results(state, cache, *window, computed.searched, surface, results);
  }
  // Empty text still lists recent tabs and commands where the matchers accept it, but there is
  // nothing to search the web for or open.
  if (shortcut == SearchShortcutKind::none && !computed.searched.empty()) {
    launcher_search::add_search_or_address(state, cache, *window, computed.searched, surface, results);
  }
  // The new-tab surface gets no commands, not even under the commands shortcut.
  if ((shortcut == SearchShortcutKind::none || shortcut == SearchShortcutKind::commands) && !newtab_surface) {
    launcher_search::add_command_results(state, scoped.scope, computed.searched, results);
  }
  computed.results = merge_search_results(std::move(results));
  return computed;
}

// True while the context still describes the focused window: same window, profile and space, and
// for a new-tab session also the same blank active tab. Called again at each later step, because
// any of these can change while answers are on their way.
bool check_search_context(const ShellState& state, const ipc::SearchContext& context) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return false;
  if (const auto newtab = launcher_search::newtab_context_tab(context.session_id); newtab.is_newtab) {
    // The first test is needed because two empty optionals compare equal: a malformed context
    // would otherwise match a window with no active item, and the lookup below would dereference
    // nothing.
    if (!newtab.tab || window->active_item != newtab.tab) return false;
    const core::Tab* tab = core::items_tab(state.tables.items, *newtab.tab);
    // Once the tab has an address, or a tool view covers the window, the new-tab page is no longer
    // on show and its search has ended.
    if (tab == nullptr || tab->url || window_shows_tool_view(state, *window)) return false;
  }
  return context.window_id == std::to_string(window->number) && context.profile_id == window->profile.to_string() &&
         context.space_id == window->active_space.to_string();
}

// Replaces the current search as a whole. A context that does not fit returns first and leaves the
// running search untouched.
void start_search(ShellState& state, FaviconCache& cache, const ipc::SearchContext& context, std::string_view text) {
  if (!check_search_context(state, context)) return;
  auto& search = state.launcher_search;
  const bool newtab = context.session_id.starts_with(ipc::kNewTabSessionPrefix);
  CurrentSearch current;
  current.context = context;
  current.text = std::string(text);
  // Providers are waited for only when there is text beyond white space; end_search_answer clears
  // this flag.
  current.pending = !core::utf8::trim_white_space(text).empty();
  current.computed = compute_search(state, cache, text, newtab);
  // Seeds the list that stored rows and provider answers are appended to.
  current.merged = current.computed.results;
  // Zero is skipped when the counter wraps: after the largest value the increment gives 0, and a
  // second one gives 1. So no search is ever numbered 0.
  current.number = ++search.counter == 0 ? ++search.counter : search.counter;
  search.current = std::move(current);
  // The job reads the search from state, so the assignment above must come first. It also sets
  // store_pending, which the view sent below has to include.
  queue_search_store_job(state);
  cache.flush_favicon_deliveries();
  launcher_search::emit_current_search(state);
}

// Limits what a provider may offer: suggestions and searches that open a public web address, and
// notes that open a note. Kinds such as "tab" or "command" are refused, as is an allowed kind
// paired with the wrong action.
bool provider_result_admissible(const ipc::SearchResult& result) {
  if (result.kind == "suggestion" || result.kind == "search") {
    const auto* open = std::get_if<ipc::search_action::OpenUrl>(&result.action);
    return open != nullptr && core::is_public_web_url_text(open->url);
  }
  if (result.kind == "note") return std::holds_alternative<ipc::search_action::OpenNote>(result.action);
  return false;
}

void merge_search_answer(ShellState& state, FaviconCache& cache, const ipc::SearchContext& context,
                         std::string_view request_id, std::vector<ipc::SearchResult> results) {
  if (!launcher_search::same_search(state, context, request_id)) return;
  auto& current = *state.launcher_search.current;
  // The cut comes before the filter, so refused results use up places too: with ten over the
  // limit, the last ten are dropped whatever they are.
  if (results.size() > kProviderMergeLimit) results.resize(kProviderMergeLimit);
  for (auto& result : results) {
    if (provider_result_admissible(result)) current.merged.push_back(std::move(result));
  }
  // Duplicates and ranking are settled over all candidates again, since a new one may belong above
  // those already shown.
  current.computed.results = merge_search_results(current.merged);
  cache.flush_favicon_deliveries();
  launcher_search::emit_current_search(state);
}

// Only ends the wait and sends the view again; the results stay as the last answer left them.
void end_search_answer(ShellState& state, const ipc::SearchContext& context, std::string_view request_id) {
  if (!launcher_search::same_search(state, context, request_id)) return;
  state.launcher_search.current->pending = false;
  launcher_search::emit_current_search(state);
}

// Finds the result by its action, so a caller can run only what the search is offering now. The
// pointer refers into the current search and is valid until that search changes or is cancelled.
const ipc::SearchResult* chosen_search_result(const ShellState& state, const ipc::SearchContext& context,
                                              const ipc::SearchAction& action) {
  const auto& current = state.launcher_search.current;
  if (!current || current->context != context || !check_search_context(state, context)) return nullptr;
  const auto& results = current->computed.results;
  const auto found = std::ranges::find(results, action, &ipc::SearchResult::action);
  return found == results.end() ? nullptr : &*found;
}

// Returns whether the query was stored. Only web searches and suggestions that open an address are
// recorded, and never for an incognito profile or one whose record is missing. The stored text is
// the searched part, without a scope prefix.
bool record_chosen_search(ShellState& state, const ipc::SearchResult& chosen) {
  const auto* open = std::get_if<ipc::search_action::OpenUrl>(&chosen.action);
  const auto& current = state.launcher_search.current;
  if (open == nullptr || (chosen.kind != "suggestion" && chosen.kind != "search") || !current || !state.ports.store) {
    return false;
  }
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return false;
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
  if (profile == nullptr || profile->kind == core::ProfileKind::Incognito) return false;
  return state.ports.store->record_search_query(window->profile, current->computed.searched, open->url);
}

void send_current_search(ShellState& state) { launcher_search::emit_current_search(state); }

// Compares the session text, so a late cancel for an earlier session does not end the search that
// replaced it.
void cancel_search(ShellState& state, std::string_view context_text) {
  auto& current = state.launcher_search.current;
  if (current && current->context.session_id == context_text) current.reset();
}

// Decides what the store job reads. With no shortcut, a normal profile reads bookmarks, plus
// history if the setting is on; a private one reads history alone, and only with the setting on.
// The history shortcut reads history whatever the setting says, and no bookmarks. No value means
// no job.
std::optional<SearchStoreJobFlags> search_store_job_flags(SearchShortcutKind shortcut, std::string_view searched,
                                                          bool history_setting, bool private_profile) {
  // The limit is in bytes, so text in non-Latin scripts reaches it with fewer characters.
  if (searched.size() > kSearchStoreTextMaxBytes) return std::nullopt;
  if (shortcut != SearchShortcutKind::none && shortcut != SearchShortcutKind::history) return std::nullopt;
  const bool history_scope = shortcut == SearchShortcutKind::history;
  const bool regular = shortcut == SearchShortcutKind::none && !private_profile;
  if (!history_scope && !history_setting && !regular) return std::nullopt;
  return SearchStoreJobFlags{history_scope || history_setting, regular};
}

// Writes one JSON object: five fixed fields first, then the extra ones in the order given.
std::string open_tab_search_hit(const core::Tab& tab, core::ids::ItemId item, std::span<const SearchHitField> extra) {
  static constexpr std::array<std::string_view, 5> kOwnKeys{"tag", "id", "kind", "title", "host"};
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key(kOwnKeys[0]);
  writer.string(kOpenTabSearchHitTag);
  writer.key(kOwnKeys[1]);
  writer.string(item.to_string());
  writer.key(kOwnKeys[2]);
  writer.string("tab");
  writer.key(kOwnKeys[3]);
  writer.string(tab.title);
  writer.key(kOwnKeys[4]);
  // A tab without an address still gets the host key, with an empty string, so the fixed fields
  // are present in each hit.
  writer.string(tab.url ? tab.url->host() : std::string_view());
  // Starts with the fixed keys, so an extra "title" cannot override the tab's own. Of two extras
  // with the same key the first is kept, and no key appears twice in the object.
  std::vector<std::string_view> written(kOwnKeys.begin(), kOwnKeys.end());
  for (const SearchHitField& field : extra) {
    if (std::ranges::find(written, field.key) != written.end()) continue;
    written.push_back(field.key);
    writer.key(field.key);
    writer.string(field.value);
  }
  writer.end_object();
  return out;
}

}  // namespace nomvel::app
