#pragma once
// Tab housekeeping on the shell thread: Today tabs left unused for the period of the `tabs.archive` setting are
// closed, and the address the engine reports a page committed within its document is applied to the item.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class FaviconCache;

inline constexpr std::uint64_t kArchiveHalfDayMs = 43'200'000;
inline constexpr std::uint64_t kArchiveDayMs = 86'400'000;
inline constexpr std::uint64_t kArchiveWeekMs = 604'800'000;

// None for "never"; a value outside the four counts as twelve hours.
std::optional<std::uint64_t> archive_period_ms(TabArchive archive);

// At bootstrap and on every maintenance tick. A tab without a last-activity time, or one shown right now, is stamped
// with now; a web page idle for the period, not busy (no question pending, no sound, no media playing, no wait
// chosen for it) is closed: in the focused window's active space without a recently closed record, elsewhere with
// one.
void archive_idle_tabs(ShellState& state, TabLifecycle& life);

// Engine event 51: an address that is neither a public web address nor an extension page is dropped; otherwise the
// item takes it and, when that changed the item, the window's layout and the tab's projection are emitted again.
// True when the item changed.
bool apply_committed_address(ShellState& state, FaviconCache& cache, core::ids::ItemId item,
                             std::string_view address);

}  // namespace nomvel::app
