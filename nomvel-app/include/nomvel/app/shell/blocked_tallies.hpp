#pragma once
// Blocked requests per profile and local day over the last seven days. The engine counts into a counter it shares with
// the shell; the shell folds the counter into the days, answers the new-tab page's question with today's count and
// the week's, and saves the days at most once a minute per profile. A private profile counts but never saves.
// The storage load and the engine's hand-over complete off the shell thread, so each profile's days sit under their
// own mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/blocked_counts.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

// Message 139 carries the profile's identifier in the words at 16 and 24.
inline constexpr std::uint8_t kBlockerStatsRequestKind = 139;
inline constexpr std::size_t kBlockerStatsProfileAt = 16;
// Storage hears of a tally at most this often, unless the save is forced.
inline constexpr auto kBlockedTallySaveInterval = std::chrono::seconds(60);

struct BlockedTallyState {
  bool loaded = false;
  BlockedTallyDays days;
  bool dirty = false;
  std::uint64_t changes = 0;
  std::optional<platform::Clock::time_point> last_save_attempt;
  std::uint64_t saved_changes = 0;
  std::shared_ptr<BlockedSaveTicket> save_in_flight;
  bool load_pending = false;
  bool retired = false;
  bool is_private = false;
  std::optional<base::ReplySender<ShellOptionalReply>> waiting_reply;
};

struct GuardedBlockedTally {
  std::mutex mutex;
  BlockedTallyState state;
};

struct BlockedTally {
  std::shared_ptr<BlockedRequestCounter> counter;
  std::shared_ptr<GuardedBlockedTally> tally;
};

struct BlockedTallyView {
  std::uint64_t today = 0;
  std::uint64_t last_seven_days = 0;
  BlockedTallyDays days;
  friend bool operator==(const BlockedTallyView&, const BlockedTallyView&) = default;
};

using BlockedTallies = std::map<core::ids::ProfileId, BlockedTally>;

// Creates the profile's counter and days when absent (with `reset`: the days start loaded, all zero), hands the
// counter to the engine and, unless the days are loaded, loading or retired, asks storage for them.
void ensure_blocked_tally(ShellState& state, core::ids::ProfileId profile, bool reset = false);
// Folds the counter into the days moved to today and answers the counts; saves when dirty and a minute passed since
// the last attempt (at once when forced). Nothing when the days are retired, not loaded or the counter is off.
std::optional<BlockedTallyView> compute_blocked_tally(ShellState& state, core::ids::ProfileId profile, bool forced);
// Message 139: the focused window's profile's counts as the JSON of the stats view, "none" (no value) otherwise.
void answer_blocker_stats_request(ShellState& state, ShellMessage& message);
// The maintenance tick: every profile with counts not yet folded or days not yet saved.
void flush_blocked_tallies(ShellState& state);
// Shutdown: forces a save of every tally that holds unsaved counts and waits for each until `deadline`; false at the
// first one storage did not confirm.
bool flush_blocked_tallies_for_shutdown(ShellState& state, platform::Clock::time_point deadline);
// Browsing history cleared: the profile's counts start again from zero, in the shell and in the engine.
void reset_blocked_tally(ShellState& state, core::ids::ProfileId profile);
// The profile is gone: its days answer nothing and drop further counts.
void retire_blocked_tally(ShellState& state, core::ids::ProfileId profile);

}  // namespace nomvel::app
