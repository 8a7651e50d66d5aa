#include "nomvel/app/shell/time_tracking.hpp"

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/focus_rounds.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

namespace time_tracking {

// What the focused window shows: a web page's site, or the Work surface, which is timed under no site (the reports'
// time in Work). A blank tab, an internal page or another tool view covering the page is neither, and is not timed.
// The shell's focused window is the last one the person used and stays so while the person is in another program or
// the window is minimized; only while one of the program's windows holds the input focus is it being looked at.
std::optional<core::SiteTarget> timed_target(const ShellState& state) {
  if (!state.settings.time.active || !state.dispatch.chrome_shown) return std::nullopt;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return std::nullopt;
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
  if (profile == nullptr || profile->kind == core::ProfileKind::Incognito) return std::nullopt;
  core::SiteTarget target{window->profile, std::nullopt};
  const ToolView surface = focused_tool_surface(state);
  if (surface == ToolView::Work) return target;
  if (surface != ToolView::None) return std::nullopt;
  const core::Tab* tab = window->active_item ? core::items_tab(state.tables.items, *window->active_item) : nullptr;
  if (tab != nullptr && tab->url) target.site = core::site_host_of_url(tab->url->href());
  if (!target.site) return std::nullopt;
  return target;
}

}  // namespace time_tracking

std::int64_t time_retention_cutoff_hour(std::int64_t now_ms, std::int64_t retention_days) {
  return core::local_hour_number(now_ms) - 24 * retention_days;
}

void charge_time(ShellState& state, TimeHandOver hand_over) {
  send_focus_records(state, false);
  ShellTimeTracking& tracking = state.time_tracking;
  const auto now = state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
  // The tracker and its table count in local milliseconds, so that their hours are the local hours reports use.
  const std::int64_t wall_ms = shell_wall_ms(state);
  const std::int64_t now_ms = wall_ms + core::local_offset_ms(wall_ms);
  const core::TargetSwitch moved = tracking.tracker.switch_target(time_tracking::timed_target(state), now, now_ms);
  if (moved.span) core::time_add_span_by_hour(tracking.buckets, *moved.span);
  if (moved.visit) tracking.buckets.count_visit(moved.visit->profile, moved.visit->site, now_ms);
  // Counted at every charge, so that each hour and each page keeps its own share; written with the next hand-over.
  if (const auto span = tracking.tracker.close_and_restart(now, now_ms)) {
    core::time_add_span_by_hour(tracking.buckets, *span);
  }
  const bool due = hand_over == TimeHandOver::now || !tracking.handed_over_at ||
                   now - *tracking.handed_over_at >= kTimeHandOverGap;
  if (!due || tracking.buckets.size() == 0) return;
  tracking.handed_over_at = now;
  AppStorePort* store = state.ports.store.get();
  core::flush_time_buckets(
      tracking.tracker, tracking.buckets, now, now_ms,
      time_retention_cutoff_hour(wall_ms, state.settings.time.retention_days),
      [&](core::ids::ProfileId profile, std::span<const core::TimeBucket> batch, std::int64_t cutoff) {
        return store != nullptr &&
               store->record_time_batch(profile, std::vector<core::TimeBucket>(batch.begin(), batch.end()), cutoff);
      });
}

}  // namespace nomvel::app

namespace nomvel::app {

bool clear_time_records(ShellState& state, core::ids::ProfileId profile, std::optional<std::int64_t> from_seconds) {
  std::optional<std::int64_t> from_hour;
  if (from_seconds) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1'000;
    const std::int64_t ms = *from_seconds > kMost    ? std::numeric_limits<std::int64_t>::max()
                            : *from_seconds < -kMost ? std::numeric_limits<std::int64_t>::min()
                                                     : *from_seconds * 1'000;
    from_hour = core::local_hour_number(ms);
  }
  charge_time(state, TimeHandOver::now);
  AppStorePort* store = state.ports.store.get();
  if (store == nullptr || !store->clear_time_records(profile, from_hour)) return false;
  ShellTimeTracking& tracking = state.time_tracking;
  tracking.tracker.forget(profile);
  static_cast<void>(tracking.buckets.take_profile_batch(profile));
  return true;
}

}  // namespace nomvel::app
