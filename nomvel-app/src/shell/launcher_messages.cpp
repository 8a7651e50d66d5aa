/*
 * Carries a launcher search through shell messages: small builders pack each request into a
 * message, and take_search_message unpacks it and hands it to the search functions. Stored history
 * and bookmarks are read in a job on a read lane; its result comes back as a message that
 * take_search_read_result merges into the current search. State shared by these steps is
 * state.launcher_search.current and state.dispatch.pending_reads, tied together by the search's
 * number, so an answer to a replaced search is recognised and dropped. Running a result looks it
 * up in the current search first, then ends that search before acting, except for an address
 * opened in the background.
 */
#include "nomvel/app/shell/launcher_messages.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/history_calls.hpp"
#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/shell/launcher_search.hpp"
#include "nomvel/app/shell/search_merge.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/search/suggestions.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace launcher_messages {

// Tests the prefix alone. Whether the tab named after it is still the right one is decided by
// check_search_context, so callers rely on that check having passed.
bool is_newtab_context(const ipc::SearchContext& context) {
  return context.session_id.starts_with(ipc::kNewTabSessionPrefix);
}

bool profile_is_private(const ShellState& state, core::ids::ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// Entries are keyed by window number, yet this matches on the search number they hold, because the
// focused window may have changed since the read was queued.
void forget_pending_search_read(ShellState& state, std::uint64_t number) {
  std::erase_if(state.dispatch.pending_reads, [number](const auto& entry) { return entry.second.key == number; });
}

// The stored visits the scorer matches to the searched text, best first, as history results.
// The links among the bookmarks the store finds for `text`, in its order, at most `kSearchBookmarkRows`; none when
// the store cannot search them.
std::vector<HistoryPageVisit> bookmarks_found(AppStorePort& store, core::ids::ProfileId profile,
                                              std::string_view text) {
  const BookmarkStoreAnswer answer =
      store.run_bookmark_call(profile, BookmarkStoreCall{ipc::bookmark_call::Search{std::string(text)}});
  std::vector<HistoryPageVisit> links;
  const auto* found = std::get_if<ipc::bookmark_response::Results>(&answer.response);
  // An answer of another kind gives an empty list, so a failed bookmark search leaves the history
  // rows unaffected.
  if (found == nullptr) return links;
  for (const ipc::BookmarkView& bookmark : found->items) {
    // Bookmark views without an address cannot be opened and do not count towards the limit. One
    // link is added per pass, so the equality test is enough to stop at the limit; later items are
    // walked over but not added.
    if (!bookmark.url || links.size() == kSearchBookmarkRows) continue;
    // Takes the shape of a visit so that scored_history_results can score and build both kinds.
    links.push_back(HistoryPageVisit{0, *bookmark.url, bookmark.title, 0});
  }
  return links;
}

// Scores each row against the searched text, drops those that score zero or whose address does not
// parse, and sorts the rest by score. The caller supplies the kind, "bookmark" or "history", which
// is copied into every result.
std::vector<ipc::SearchResult> scored_history_results(FaviconCache& cache, IconSurface surface,
                                                      core::ids::ProfileId profile, std::string_view searched,
                                                      const std::vector<HistoryPageVisit>& visits,
                                                      std::string_view kind) {
  struct Scored {
    std::uint8_t score = 0;
    std::size_t order = 0;  // the store's own order among equal scores
    ipc::SearchResult result;
  };
  std::vector<Scored> scored;
  for (const HistoryPageVisit& visit : visits) {
    const std::uint8_t score = core::search::address_match_score(searched, visit.title, visit.url);
    if (score == 0) continue;
    // The parsed form supplies the host, the icon lookup and the normalised address of the action,
    // so a row that does not parse has nothing to offer.
    const auto url = url::parse(visit.url);
    if (!url) continue;
    // A page without a title shows its full address instead.
    std::string title = visit.title.empty() ? std::string(url->href()) : visit.title;
    // The order is the number of rows kept before this one. Rows scoring 3, 5 and 3 get orders 0,
    // 1 and 2 and come out as 1, 0, 2.
    scored.push_back({score, scored.size(),
                      {std::string(kind), std::move(title), std::string(url->host()),
                       favicon_for_url(cache, surface, profile, *url),
                       ipc::search_action::OpenUrl{std::string(url->href())}}});
  }
  // std::ranges::sort is not stable, so the comparison on order is what keeps equal scores in the
  // store's sequence.
  std::ranges::sort(scored, [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  });
  std::vector<ipc::SearchResult> results;
  results.reserve(scored.size());
  for (auto& entry : scored) results.push_back(std::move(entry.result));
  return results;
}

// The edited tab when it is still a tab of the focused window's active space; an address chosen for it goes there.
std::optional<core::ids::ItemId> edited_tab(const ShellState& state, const ShellWindowRecord& window,
                                            const std::optional<std::string>& seed_tab) {
  // The text comes with the request, so its length is tested before parsing; a malformed id counts
  // as no edited tab.
  if (!seed_tab || seed_tab->size() != core::kUlidTextLength) return std::nullopt;
  const auto id = core::parse_canonical_ulid(*seed_tab);
  if (!id) return std::nullopt;
  // The tab may have been closed or moved, or the active space switched, since the edit began.
  // Without this test the address would load in a tab outside the space on view.
  const auto tabs = tabs_of_space(state, window.active_space);
  if (std::ranges::find(tabs, core::ids::ItemId(*id)) == tabs.end()) return std::nullopt;
  return core::ids::ItemId(*id);
}

// Handles one kind of action per branch and returns that operation's answer. The action must be a
// copy held by the caller, since the search it came from has already been cancelled.
OperationAnswer run_chosen_action(ShellState& state, CommandContext& context, const ipc::SearchContext& search,
                                  const ipc::SearchAction& action, const std::optional<std::string>& seed_tab) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  ShellModel& model = context.model;
  if (const auto* tab = std::get_if<ipc::search_action::ActivateTab>(&action)) {
    const auto id = tab->id.size() == core::kUlidTextLength ? core::parse_canonical_ulid(tab->id) : std::nullopt;
    if (!id) return answers::kInvalidInput;
    return activate_tab(state, model, core::ids::ItemId(*id));
  }
  if (const auto* open = std::get_if<ipc::search_action::OpenUrl>(&action)) {
    // The context checked, so a new-tab context names the window's active tab.
    if (is_newtab_context(search) && window->active_item) {
      return navigate_tab(state, model, *window->active_item, open->url);
    }
    // An address edited in a tab replaces that tab's page; otherwise the address goes to
    // open_url_in_browser.
    if (const auto edited = edited_tab(state, *window, seed_tab)) return navigate_tab(state, model, *edited, open->url);
    return open_url_in_browser(state, model, open->url, true);
  }
  if (const auto* command = std::get_if<ipc::search_action::RunCommand>(&action)) {
    return run_command_search_result(state, context, command->id);
  }
  // The three branches above return for their own kinds, so only OpenNote is left. A new kind of
  // action needs its own branch before this line, or std::get throws.
  const auto& note = std::get<ipc::search_action::OpenNote>(action);
  if (state.ports.events) {
    state.ports.events->note_open_requested(shell_event_window(state), window->profile.to_string(), note.id);
  }
  return answers::kApplied;
}

}  // namespace launcher_messages

// The record's type and slot form a contract with take_search_message, which asks for the same
// type at kSearchRecordAt and ignores the request when it finds none.
ShellMessage search_request_message(ipc::SearchContext context, std::string text) {
  ShellMessage message(search_kind::kSearch);
  message.attach(kSearchRecordAt, SearchRequestRecord{std::move(context), std::move(text)});
  return message;
}

// Carries only the session text, which is what cancel_search compares; no full context is needed
// to end a search.
ShellMessage search_cancel_message(std::string context_text) {
  ShellMessage message(search_kind::kCancel);
  message.attach(kSearchRecordAt, std::move(context_text));
  return message;
}

ShellMessage search_recompute_message(std::string text) {
  ShellMessage message(search_kind::kRecompute);
  message.attach(kSearchRecordAt, std::move(text));
  return message;
}

ShellMessage search_run_message(ipc::SearchContext context, ipc::SearchAction action, bool background,
                                std::optional<std::string> seed_tab) {
  ShellMessage message(search_kind::kRun);
  message.attach(kSearchRecordAt,
                 SearchRunRecord{std::move(context), std::move(action), background, std::move(seed_tab)});
  return message;
}

// Both kinds carry the same record, but the end message is read for its context and request id
// only: results passed along with it are not merged.
ShellMessage search_answer_message(bool end, ipc::SearchContext context, std::string request_id,
                                   std::vector<ipc::SearchResult> results) {
  ShellMessage message(end ? search_kind::kAnswerEnd : search_kind::kAnswer);
  message.attach(kSearchRecordAt, SearchAnswerRecord{std::move(context), std::move(request_id), std::move(results)});
  return message;
}

// Queues the stored part of the current search. It has to run after the search is in
// state.launcher_search.current, and it marks that search as waiting only once the job is
// accepted.
void queue_search_store_job(ShellState& state) {
  auto& current = state.launcher_search.current;
  const ShellWindowRecord* window = focused_window_record(state);
  if (!current || window == nullptr) return;
  // Done before the conditions below, so an older read of this window is forgotten even when the
  // new text needs no read.
  state.dispatch.pending_reads.erase(window->number);
  const auto flags =
      search_store_job_flags(current->computed.shortcut, current->computed.searched, state.settings.search.history,
                             launcher_messages::profile_is_private(state, window->profile));
  // History when it is included, bookmarks for a regular search; a job with neither would have nothing to search.
  if (!state.read_lanes || !flags || !(flags->include_history || flags->regular) ||
      core::utf8::trim_white_space(current->computed.searched).empty()) {
    return;
  }
  // The job runs on a read lane, so it captures copies of the number, profile, flags and text and
  // touches no ShellState; the current search may be replaced while it runs.
  const std::uint64_t number = current->number;
  const core::ids::ProfileId profile = window->profile;
  StoreReadJob job = [number, profile, flags = *flags,
                      text = current->computed.searched](AppStorePort& store) -> StoreReadOutput {
    ShellMessage result(kStoreReadResult);
    result.set_word(kReadKindAt, kSearchReadKind).set_word(kReadKeyAt, number);
    // The 128-bit profile id is split over two words, the low half 8 bytes after the high half.
    result.set_word(kReadIdentityAt, profile.value().hi).set_word(kReadIdentityAt + 8, profile.value().lo);
    SearchStoreRows rows{profile, {}, {}};
    if (flags.include_history) rows.visits = history_suggestions_for(store, profile, text);
    if (flags.regular) rows.bookmarks = launcher_messages::bookmarks_found(store, profile, text);
    result.attach(kSearchRowsAt, std::move(rows));
    return StoreReadOutput(std::move(result));
  };
  // On refusal store_pending stays unset, so the view does not wait for rows that will not come.
  if (!queue_store_read_job(*state.read_lanes, StoreReadKind::search, std::move(job))) return;
  current->store_pending = true;
  state.dispatch.pending_reads[window->number] = PendingStoreRead{number, profile.value()};
}

// Returns false only for a message that is not a search read. A stale or unusable search result
// returns true as well, because it is consumed here and no other reader should try it.
bool take_search_read_result(ShellState& state, FaviconCache& cache, ShellMessage& message) {
  if (message.kind() != kStoreReadResult || message.word(kReadKindAt) != kSearchReadKind) return false;
  const std::uint64_t number = message.word(kReadKeyAt);
  // Comes before the checks below, so the pending entry goes away even when the rows are dropped.
  launcher_messages::forget_pending_search_read(state, number);
  const auto rows = message.detach<SearchStoreRows>(kSearchRowsAt);
  auto& current = state.launcher_search.current;
  const ShellWindowRecord* window = focused_window_record(state);
  // The rows count only if the same search is still waiting for them, in a focused window with the
  // profile they were read for. The number catches a newer search, and store_pending a second
  // result for the same one.
  if (!rows || !current || !current->store_pending || current->number != number || window == nullptr ||
      window->profile != rows->profile || !check_search_context(state, current->context)) {
    return true;
  }
  current->store_pending = false;
  const IconSurface surface = launcher_messages::is_newtab_context(current->context) ? IconSurface::Chrome
                                                                                      : IconSurface::Panel;
  // Bookmarks first: a bookmarked address the history holds too is offered once, as the bookmark.
  for (const auto& [rows_of_kind, kind] :
       {std::pair{&rows->bookmarks, "bookmark"}, std::pair{&rows->visits, "history"}}) {
    auto found = launcher_messages::scored_history_results(cache, surface, rows->profile, current->computed.searched,
                                                           *rows_of_kind, kind);
    current->merged.insert(current->merged.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
  }
  // Ranks again from the whole merged list rather than from the results on show, so rows that did
  // not make an earlier view can still compete.
  current->computed.results = merge_search_results(current->merged);
  cache.flush_favicon_deliveries();
  send_current_search(state);
  return true;
}

// Runs a result the current search is offering. An action that is not among its results, or that
// comes with an outdated context, is answered with kInvalidScope.
OperationAnswer run_search_result(ShellState& state, CommandContext& context, TabLifecycle& life,
                                  const SearchRunRecord& run) {
  const ipc::SearchResult* found = chosen_search_result(state, run.context, run.action);
  if (found == nullptr) return answers::kInvalidScope;
  // A copy, because the found result lives inside the current search, which cancel_search destroys
  // before the action runs.
  const ipc::SearchResult chosen = *found;
  // Must precede the cancel, as it reads the searched text from the current search. Its outcome is
  // ignored: a query that was not recorded does not stop the action.
  static_cast<void>(record_chosen_search(state, chosen));
  const auto* open = std::get_if<ipc::search_action::OpenUrl>(&chosen.action);
  // A background open leaves the search in place, so more results can be chosen from it. New-tab
  // searches are excluded, since their address loads in the new tab itself.
  if (open != nullptr && run.background && !launcher_messages::is_newtab_context(run.context)) {
    const ShellWindowRecord* window = focused_window_record(state);
    if (window == nullptr) return answers::kNoFocusedWindow;
    if (!url::parse(open->url)) return answers::kInvalidInput;
    const ExternalUrlRequest behind{window->profile, window->active_space, open->url, std::nullopt, false};
    return open_external_url_tab(state, life, behind) ? answers::kApplied : answers::kItemLimit;
  }
  // A found result proves that a current search exists, so the dereference holds. The number has
  // to be read before cancel_search resets the search.
  launcher_messages::forget_pending_search_read(state, state.launcher_search.current->number);
  cancel_search(state, run.context.session_id);
  return launcher_messages::run_chosen_action(state, context, run.context, chosen.action, run.seed_tab);
}

// Dispatches on the message kind. Only a run inside an operation yields an answer; the other
// kinds, unknown ones included, return nothing and show their effect through the search view.
std::optional<OperationAnswer> take_search_message(ShellState& state, CommandContext& context, TabLifecycle& life,
                                                   FaviconCache& cache, ShellMessage& message, bool in_operation) {
  switch (message.kind()) {
    case search_kind::kSearch:
      if (const auto* request = message.attached<SearchRequestRecord>(kSearchRecordAt)) {
        start_search(state, cache, request->context, request->text);
      }
      return std::nullopt;
    case search_kind::kCancel:
      if (const auto* text = message.attached<std::string>(kSearchRecordAt)) {
        // cancel_search makes the same comparison, but by then the number would be gone. A cancel
        // for another session must leave the current search's pending read alone.
        if (state.launcher_search.current && state.launcher_search.current->context.session_id == *text) {
          launcher_messages::forget_pending_search_read(state, state.launcher_search.current->number);
        }
        cancel_search(state, *text);
      }
      return std::nullopt;
    case search_kind::kRecompute:
      if (const auto* text = message.attached<std::string>(kSearchRecordAt)) recompute_search(state, cache, *text);
      return std::nullopt;
    case search_kind::kAnswer:
      if (auto* answer = message.attached<SearchAnswerRecord>(kSearchRecordAt)) {
        // Moves the results out of the message, which is why this record is fetched as mutable;
        // they cannot be read from it a second time.
        merge_search_answer(state, cache, answer->context, answer->request_id, std::move(answer->results));
      }
      return std::nullopt;
    case search_kind::kAnswerEnd:
      if (const auto* answer = message.attached<SearchAnswerRecord>(kSearchRecordAt)) {
        end_search_answer(state, answer->context, answer->request_id);
      }
      return std::nullopt;
    case search_kind::kRun: {
      const auto* run = message.attached<SearchRunRecord>(kSearchRecordAt);
      if (!in_operation) return std::nullopt;
      if (run == nullptr) return answers::kInvalidInput;
      return run_search_result(state, context, life, *run);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace nomvel::app
