#pragma once
// The tab sleep controller: which background tabs keep their native views, which the engine may merely suspend, and
// which are put to sleep (the view ends, the tab stays in the strip and gets a new view when it is needed again). It
// keeps the per-view instants and memory figures, runs the two-step sleep handshake with the engine, keeps the
// engine's list of suspendable views current and queues view restores while the live-view ceiling is reached.
// `reconcile_views` is its pass; it runs after most changes to tabs, windows and views and on every maintenance tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellViewHooks;
class ShellMessage;

inline constexpr std::uint8_t kMemoryPressureKind = 34;
inline constexpr std::uint8_t kRestoreDeadlineKind = 36;
inline constexpr std::uint8_t kLifecycleDeadlineKind = 37;
inline constexpr std::uint8_t kSleepPrepareExpiredKind = 152;
inline constexpr std::uint8_t kViewRetentionDueKind = 153;  // a deadline to re-plan which tabs keep live views
inline constexpr std::uint8_t kMaintenanceTickKind = 164;

inline constexpr std::size_t kMaxLiveViews = 64;
inline constexpr std::size_t kMaxSleepHandshakes = 4;
inline constexpr std::size_t kMaxQueuedRestores = 8;
inline constexpr auto kRestoreWait = std::chrono::seconds(4);
inline constexpr auto kWarmSpareHold = std::chrono::seconds(180);

// The first step of the handshake: the engine prepares the view and settles it.
struct PendingSleep {
  std::string url;
  std::uint64_t generation = 0;
  MonotonicInstant deadline{};
};

// A tab waiting for a live view.
struct QueuedRestore {
  core::ids::ItemId tab;
  std::uint64_t window = 0;
  core::ids::SpaceId space;
  core::ids::ProfileId profile;
  MonotonicInstant deadline{};
  std::string url;
};

// The shell state's `view_lifecycle` part; the asleep records and the person's sleep requests are the tab state's.
struct ViewLifecycleState {
  ViewLifecycleState();
  ViewLifecycleState(const ViewLifecycleState&) = delete;
  ViewLifecycleState& operator=(const ViewLifecycleState&) = delete;
  ~ViewLifecycleState();

  std::map<core::ids::ItemId, MonotonicInstant> last_activated;
  std::map<core::ids::ItemId, MonotonicInstant> view_created;
  std::map<core::ids::ItemId, MonotonicInstant> last_hidden;
  std::set<core::ids::ItemId> shown_views;
  std::set<core::ids::ItemId> shown_focus_views;
  std::map<core::ids::ItemId, std::uint64_t> memory_use;
  std::map<core::ids::ItemId, MonotonicInstant> wake_cooldown_until;
  std::vector<core::ids::ItemId> suspendable;  // sorted
  std::uint64_t suspendable_generation = 0;
  std::map<core::ids::ItemId, std::uint64_t> offered_generation;
  std::set<core::ids::ItemId> suspend_refused;
  std::map<core::ids::ItemId, PendingSleep> pending_sleeps;
  std::uint64_t sleep_generation = 0;
  std::deque<QueuedRestore> restore_queue;
  std::map<core::ids::ItemId, QueuedRestore> parked_restores;
  std::optional<MonotonicInstant> last_memory_sweep;
  std::optional<MonotonicInstant> warm_spare_since;
  // The spare-off byte the engine was last given; none before the first.
  std::optional<std::uint8_t> spare_off_sent;
  // When each tab's view last ended unasked (a renderer crash, its profile's views ending).
  std::map<core::ids::ItemId, MonotonicInstant> crash_times;
};

// The shell's monotonic now: the actor's clock while it runs.
MonotonicInstant shell_now(const ShellState& state);

// Shell message 34.
void set_memory_pressure(ShellState& state, ShellViewHooks& hooks, std::uint8_t level);
// What the desktop's memory watcher posts: byte 1 the level.
ShellMessage memory_pressure_message(std::uint8_t level);
// Messages 34, 36 and 37 (the restore and lifecycle deadlines), 152 and 164 (the maintenance tick); any other message
// is left alone.
void take_view_lifecycle_message(ShellState& state, ShellViewHooks& hooks, const ShellMessage& message);
void reconcile_views(ShellState& state, ShellViewHooks& hooks);

void note_tab_activity(ShellState& state, core::ids::ItemId item);
void touch_tab(ShellState& state, core::ids::ItemId item);
void note_view_created(ShellState& state, core::ids::ItemId item);
void forget_view_bookkeeping(ShellState& state, core::ids::ItemId item);
void reset_tab_for_new_view(ShellState& state, core::ids::ItemId item);
// Asks the engine for the asleep tab's view back: false when the tab is not asleep.
bool request_wake(ShellState& state, core::ids::ItemId item);
void start_wake_cooldown(ShellState& state, core::ids::ItemId item);
// Drops the pending or asleep record and cancels its prepare deadline.
void drop_sleep_record(ShellState& state, core::ids::ItemId item);

// The rules of the pass, also read by Work's page access.
std::vector<core::ids::ItemId> visible_views(const ShellState& state, ShellViewHooks& hooks);
// The live tabs that are not visible, most recently used first: the first `warm_count` form the warm set.
std::vector<core::ids::ItemId> warm_views(const ShellState& state, const std::set<core::ids::ItemId>& visible);
std::optional<MonotonicInstant> last_use(const ShellState& state, core::ids::ItemId item);
bool idle_at_least(const ShellState& state, core::ids::ItemId item, std::chrono::seconds duration);
bool is_site_excepted(const ShellState& state, core::ids::ItemId item);
bool is_sleep_eligible(const ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, std::size_t live_tabs,
                       const std::vector<core::ids::ItemId>& warm_set);
bool is_view_sleepable(const ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item,
                       const std::set<core::ids::ItemId>& skip);
std::size_t live_tab_count(const ShellState& state);

// Where a tab without a view waits: in the restore queue, parked, or nowhere.
struct RestoreUrl {
  enum class Kind : std::uint8_t { None, Queued, Parked };
  Kind kind = Kind::None;
  std::string url;
};
RestoreUrl restore_url_of(const ShellState& state, core::ids::ItemId item);

// The one ceiling of view creation: nothing while fewer than 64 other tabs are live. At it, the line is logged and the
// tab is left unloaded: shown in the focused window it waits in the restore queue (4 s, renewed when already queued)
// and the answer is true; any other tab, or a shown one while 8 wait, is parked with its address and the answer is
// false.
std::optional<bool> hold_at_resident_ceiling(ShellState& state, ShellViewHooks& hooks,
                                             const core::CreateViewRequest& request);
// The view is created unless the ceiling holds it: true when it was created.
bool create_or_queue_view(ShellState& state, ShellViewHooks& hooks, const core::CreateViewRequest& request);

// Engine events 38 to 42.
void take_sleep_settlement(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, std::uint64_t generation,
                           bool ready);
void take_slept_view_end(ShellState& state, ShellViewHooks& hooks, core::ids::ProfileId profile,
                         core::ids::ItemId item, std::uint64_t generation);
void take_wake_settlement(ShellState& state, ShellViewHooks& hooks, core::ids::ProfileId profile,
                          core::ids::ItemId item, std::uint64_t generation);
void take_sleep_refusal(ShellState& state, ShellViewHooks& hooks, core::ids::ProfileId profile,
                        core::ids::ItemId item, std::uint64_t generation);
void take_memory_report(ShellState& state, core::ids::ProfileId profile, core::ids::ItemId item, std::uint64_t bytes);

// Shell message 152: the word is the deadline as the clock's ticks.
void expire_sleep_prepare(ShellState& state, ShellViewHooks& hooks, core::ids::ItemId item, std::uint64_t deadline);
std::uint64_t prepare_deadline_word(MonotonicInstant deadline);
// A tab finished loading: a spare view is made ready for its profile.
void report_view_layout(ShellState& state, core::ids::ItemId item);
// On the maintenance tick.
void expire_warm_spare(ShellState& state);
// Gives the engine the spare-off byte of the settings as they are now, when it was not given that byte last.
void sync_spare_views(ShellState& state);

}  // namespace nomvel::app
