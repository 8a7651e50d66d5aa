#pragma once
// The messages that carry a launcher or new-tab search into the shell and back out: a typed text, its cancelling,
// the run of a chosen result, the search providers' answers, and the stored sources' part of a search (history
// visits), read on the store reader and merged into the search that asked for it when it is still the current one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/search.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;
struct CommandContext;
struct TabLifecycle;
class FaviconCache;

namespace search_kind {
inline constexpr std::uint8_t kAnswerEnd = 113;  // owns a SearchAnswerRecord at 8 (its results unused)
inline constexpr std::uint8_t kAnswer = 114;     // owns a SearchAnswerRecord at 8
inline constexpr std::uint8_t kRecompute = 115;  // owns the searched text at 8
inline constexpr std::uint8_t kSearch = 116;     // owns a SearchRequestRecord at 8
inline constexpr std::uint8_t kCancel = 117;     // owns the context text at 8
inline constexpr std::uint8_t kRun = 119;        // owns a SearchRunRecord at 8; taken only as an operation
}  // namespace search_kind
inline constexpr std::size_t kSearchRecordAt = 8;

struct SearchRequestRecord {
  ipc::SearchContext context;
  std::string text;
};
struct SearchAnswerRecord {
  ipc::SearchContext context;
  std::string request_id;
  std::vector<ipc::SearchResult> results;
};
struct SearchRunRecord {
  ipc::SearchContext context;
  ipc::SearchAction action;
  bool background = false;
  // The tab whose address the launcher was editing: a chosen address goes to it rather than to a new tab.
  std::optional<std::string> seed_tab;
};

ShellMessage search_request_message(ipc::SearchContext context, std::string text);
ShellMessage search_cancel_message(std::string context_text);
// Kind 115: the current search computed again, when it still searches `text`.
ShellMessage search_recompute_message(std::string text);
ShellMessage search_run_message(ipc::SearchContext context, ipc::SearchAction action, bool background,
                                std::optional<std::string> seed_tab = std::nullopt);
// Kind 114 with `end` false, kind 113 with `end` true.
ShellMessage search_answer_message(bool end, ipc::SearchContext context, std::string request_id,
                                   std::vector<ipc::SearchResult> results);

// How many stored visits one search asks for.
inline constexpr std::uint32_t kSearchHistoryRows = 10;
// The stored sources' answer, read kind 0 of the store read result: the search number at 24, the profile at 32-47
// and these rows owned at 48.
inline constexpr std::size_t kSearchRowsAt = 48;
struct SearchStoreRows {
  core::ids::ProfileId profile;
  std::vector<HistoryPageVisit> visits;
  // The profile's bookmarked links the search text found, each with its address and title.
  std::vector<HistoryPageVisit> bookmarks;
};
// At most this many bookmarks of one search are scored.
inline constexpr std::size_t kSearchBookmarkRows = 10;

// Puts the current search's stored-source job on the reader's search slot when the search asks the stored sources;
// the window waits for it as its pending store read. Nothing without a reader; a refused job leaves nothing pending.
void queue_search_store_job(ShellState& state);
// A read result of kind 0: merged into the current search when it answers that search's number and profile, the
// bookmarks scored as "bookmark" results before the visits as "history" ones; anything else is dropped. False for any other message.
bool take_search_read_result(ShellState& state, FaviconCache& cache, ShellMessage& message);

// A chosen result of the current search: (2, invalid_scope) unless it is one; a search's address is recorded in
// the profile's search history; then the address opens behind (background, outside a new-tab page), the tab is
// activated, the new-tab page's tab, the edited tab of the focused window's active space or a new tab navigates, the
// command runs or the note is handed to the front-end.
OperationAnswer run_search_result(ShellState& state, CommandContext& context, TabLifecycle& life,
                                  const SearchRunRecord& run);

// The shell's handling of kinds 113, 114, 116, 117 and 119; none for any other kind. Kind 119 outside an operation
// does nothing.
std::optional<OperationAnswer> take_search_message(ShellState& state, CommandContext& context, TabLifecycle& life,
                                                   FaviconCache& cache, ShellMessage& message, bool in_operation);

}  // namespace nomvel::app
