// The engine's reports about a tab's page: the item follows its page, history visits and their titles go to the
// store, and what changed is projected again.

#include <algorithm>
#include <optional>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/https_upgrade.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

namespace {

// Visits are stamped and later compared through this one function, so both times come from the
// same clock.
MonotonicInstant report_now(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
}

void arm_history_title_deadline(ShellState& state) {
  // Without an actor core no deadline is set, and the waiting items stay in recent_title_views.
  if (state.actor_core) arm_timer_kind_38(*state.actor_core, report_now(state) + kHistoryTitleDelay);
}

// The profile of the item when it exists and its history is kept.
std::optional<ProfileId> history_profile(const ShellState& state, ItemId item) {
  const auto profile = item_profile(state.tables, item);
  if (!profile) return std::nullopt;
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, *profile);
  // Incognito profiles yield nothing here, which keeps both their visits and their titles out of
  // the store.
  if (record == nullptr || record->kind == core::ProfileKind::Incognito) return std::nullopt;
  return profile;
}

bool visit_is_recent(const ShellState& state, ItemId item, MonotonicInstant now) {
  const auto& visits = state.intake.visits.last_visits;
  const auto found = visits.find(item);
  // The first comparison guards the subtraction against a visit stamped later than now. A visit
  // exactly kHistoryTitleWindow old is no longer recent.
  return found != visits.end() && now >= found->second.at && now - found->second.at < kHistoryTitleWindow;
}

bool failure_covers_page(const core::Tab* tab) { return tab != nullptr && tab->failure && tab->failure->covers_page; }

// loading_views is a set, so a repeated report of the same state changes nothing.
void note_loading(ShellState& state, ItemId item, bool loading) {
  if (loading) {
    state.intake.loading_views.insert(item);
  } else {
    state.intake.loading_views.erase(item);
  }
}

void record_visit(ShellState& state, EngineEventOwners& owners, ItemId view, const url::Url& url) {
  const auto profile = history_profile(state, view);
  // The profile is tested first, so a tab without kept history never reaches the throttle state in
  // intake.visits.
  if (!profile || !throttle_visit(state.intake.visits, true, view, url.href(), report_now(state))) return;
  // The title passed to the store below is the one known right now; the item is noted here so that
  // flush_history_titles can write a later one.
  state.intake.visits.recent_title_views.insert(view);
  const core::Tab* tab = core::items_tab(state.tables.items, view);
  if (state.ports.store) state.ports.store->record_history_visit(*profile, url.href(), tab->title);
  owners.notify_address_recorded(state, *profile, url.href());
}

}  // namespace

void project_extension_metadata(ShellState& state, EngineEventOwners& owners, ItemId item) {
  const auto profile = item_profile(state.tables, item);
  // Profiles that don't receive metadata are left out quietly; a log line is written only when the
  // projection itself is refused.
  if (!profile || !owners.receives_browser_metadata(state, *profile)) return;
  if (!owners.project_browser_metadata(state, *profile)) base::write_log_line(engine_line::kMetadataNotAdmitted);
}

void take_extension_page_update(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                                const ProfileReport& report) {
  // The item must belong to the profile that reports it. An item that no longer exists has no
  // profile and fails the same comparison.
  if (!report.item || item_profile(state.tables, *report.item) != report.profile) return;
  const ItemId page = *report.item;
  const core::Tab* tab = core::items_tab(state.tables.items, page);
  // Only tabs with extension-owned content take their title and loading state from this report.
  if (tab == nullptr || tab->content.kind() != core::TabContent::Kind::ExtensionOwned) return;
  static_cast<void>(core::items_set_title(state.tables.items, page, report.text));
  note_loading(state, page, report.flags[0] != 0);
  static_cast<void>(
      core::items_set_history_availability(state.tables.items, page, report.flags[1] != 0, report.flags[2] != 0));
  project_tab_view(state, cache, page);
  project_extension_metadata(state, owners, page);
}

void take_title_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, ItemId view,
                       std::string_view title) {
  // Cleared before the title is compared: a title report removes the crash mark even when the
  // title is unchanged and the function stops at the next line.
  state.projections.crashed_views.erase(view);
  if (!core::items_set_title(state.tables.items, view, title)) return;
  // Only a title that arrives soon after the recorded visit is carried into history. The item is
  // noted, not the text, so the flush writes whatever title the tab has by then.
  if (visit_is_recent(state, view, report_now(state))) {
    state.intake.visits.recent_title_views.insert(view);
    arm_history_title_deadline(state);
  }
  project_tab_view(state, cache, view);
  project_extension_metadata(state, owners, view);
}

// Takes the address a view has committed to. Checks come first, then the old state is read, then
// the address is set, and title, zoom, favicon, history and projections follow from it.
void take_committed_url(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, ItemId view,
                        std::string_view url_text) {
  owners.note_tab_activity(state, view);
  const auto url = url::parse(url_text);
  if (!url) {
    base::write_log_line(engine_line::kRejectedCommit);
    return;
  }
  // Done before the question on the next line, so trying_https reflects what is left of the
  // upgrade after this commit.
  owners.forget_https_upgrade(state, view, *url);
  const bool trying_https = https_upgrade_trying(state, view, *url);
  if (!core::is_public_web_or_extension_url(*url)) {
    base::write_log_line(engine_line::kRejectedCommit);
    return;
  }
  if (core::items_ignores_blank_commit(state.tables.items, view, *url)) return;
  const core::Tab* tab = core::items_tab(state.tables.items, view);
  // These three values describe the tab before the commit and must be read before items_set_url
  // replaces its address.
  const bool first = tab != nullptr && !tab->url;
  const bool covered = failure_covers_page(tab);
  const bool new_site =
      tab == nullptr || sites_differ(tab->url ? std::optional<std::string_view>(tab->url->href()) : std::nullopt,
                                     url->href());
  if (tab == nullptr || !core::items_set_url(state.tables.items, view, *url)) {
    base::write_log_line(engine_line::kRejectedCommit);
    return;
  }
  // The layout depends on whether a failure covers the page, so it is projected again when one did
  // before this commit.
  if (covered) static_cast<void>(project_window_layout(state));
  // Replaces the title left over from the previous site until the page reports its own. It has to
  // precede record_visit, which sends the tab's title to the store with the visit.
  if (new_site) static_cast<void>(core::items_set_title(state.tables.items, view, owners.site_label_of_url(*url)));
  owners.apply_tab_zoom(state, view);
  owners.note_favicon_navigation(state, view);
  // The https form being tried is a visit only once it loads: when it fails, the tab goes on to the http address.
  if (!trying_https) record_visit(state, owners, view, *url);
  note_item_navigation(state, view);
  // A tab's first address marks the view in hidden_exact_views and leaves out project_tab_view;
  // later commits project the tab at once.
  if (first) {
    state.projections.hidden_exact_views.insert(view);
  } else {
    project_tab_view(state, cache, view);
  }
  project_extension_metadata(state, owners, view);
}

namespace {

// A page the blocker refused names the address it refused and ends the tab's navigation to it; the filter lists'
// refusal may be passed once, the badware check's may not.
bool record_failure(ShellState& state, ItemId view, core::TabFailureKind reason, std::uint8_t detail,
                    const std::optional<url::Url>& address, bool address_flag) {
  // The range of detail is checked before the cast below, so only known block reasons get there.
  // Other reasons, a missing address or an unset flag take the general path.
  if (reason != core::TabFailureKind::Blocked || !address || !address_flag ||
      detail > static_cast<std::uint8_t>(core::TabBlockReason::FilterLists)) {
    return core::items_record_engine_failure(state.tables.items, view, reason, detail, address, address_flag);
  }
  const auto why = static_cast<core::TabBlockReason>(detail);
  // The last argument allows passing the block and is true for FilterLists alone.
  return core::items_record_blocked_navigation(state.tables.items, view, why, *address, std::nullopt,
                                               why == core::TabBlockReason::FilterLists);
}

}  // namespace

void take_navigation_failure(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                             const ViewReport& report) {
  const ItemId view = report.view;
  const bool address_flag = report.flags[0] != 0;
  // The byte is capped before the cast, so an unknown larger value still gives a defined case: 9
  // is read as 7, while 3 stays 3.
  const auto reason = static_cast<core::TabFailureKind>(std::min<std::uint8_t>(report.flags[1], 7));
  const std::uint8_t detail = report.flags[2];
  const auto filtered =
      address_filter(report.address, reason == core::TabFailureKind::CertificateRefused, address_flag);
  // Asked before anything is recorded, because the failure may belong to an https attempt and not
  // to the address the user should see as failed.
  const HttpsUpgradeAnswer upgrade = owners.https_upgrade_failed(state, view);
  // The fallback is already under way, so the tab shows no failure.
  if (upgrade.kind == HttpsUpgradeAnswer::Kind::FallbackRunning) return;
  if (upgrade.kind == HttpsUpgradeAnswer::Kind::Repoint) {
    const auto http = upgrade.http_address ? url::parse(*upgrade.http_address) : std::nullopt;
    // The failure is recorded against the http address, and the tab is projected only if the item
    // accepted it.
    if (http && core::items_set_failure(state.tables.items, view, *http, reason, detail)) {
      static_cast<void>(project_window_layout(state));
      project_tab_view(state, cache, view);
    }
    return;
  }
  // Read before the failure is recorded. The layout is projected when the page was covered before
  // or is covered now, so a cover that goes away counts as well as one that appears.
  const bool covered_before = failure_covers_page(core::items_tab(state.tables.items, view));
  const auto address = filtered ? url::parse(*filtered) : std::nullopt;
  if (!record_failure(state, view, reason, detail, address, address_flag)) return;
  if (covered_before || failure_covers_page(core::items_tab(state.tables.items, view))) {
    static_cast<void>(project_window_layout(state));
  }
  project_tab_view(state, cache, view);
}

void take_loading_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, ItemId view,
                         bool loading) {
  const core::Tab* tab = core::items_tab(state.tables.items, view);
  if (tab == nullptr || !tab->view_open) {
    base::write_log_line(engine_line::kUnknownLoadingView);
    return;
  }
  // A new load ends the crash mark; the end of a load leaves it alone.
  if (loading) {
    owners.note_tab_activity(state, view);
    state.projections.crashed_views.erase(view);
    note_loading(state, view, true);
    project_tab_view(state, cache, view);
  } else {
    note_loading(state, view, false);
    project_tab_view(state, cache, view);
    // Copied before note_load_finished, which is told that the load is over and may change the
    // upgrade state. This supplies the visit that take_committed_url held back: while https is
    // being tried the commit records nothing, and the finished load records it here.
    const std::optional<url::Url> tried =
        tab->url && https_upgrade_trying(state, view, *tab->url) ? tab->url : std::nullopt;
    owners.note_load_finished(state, view);
    if (tried) record_visit(state, owners, view, *tried);
    owners.report_view_layout(state, view);
    // The preview is asked for once the page has loaded, so the picture isn't taken of a
    // half-loaded page.
    owners.refresh_tab_preview(state, view);
  }
  project_extension_metadata(state, owners, view);
}

void take_media_capture_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                               const ViewReport& report) {
  const ItemId view = report.view;
  // A report about a tab that is gone, or of another page than the tab's current one, records nothing.
  const core::Tab* tab = core::items_tab(state.tables.items, view);
  if (tab == nullptr || !tab->view_open) return;
  if (owners.presented_generation_of(state, view) != report.view_generation) return;
  // Read before captures changes, to be compared with the answer afterwards.
  const bool awake_before = owners.keep_awake(state, view);
  const bool camera = report.flags[0] != 0;
  const bool microphone = report.flags[1] != 0;
  auto& captures = state.tabs.captures;
  bool changed = false;
  // With both devices off the record is removed; this counts as a change only if there was one.
  if (!camera && !microphone) {
    changed = captures.erase(view) > 0;
  } else {
    TabCapture& capture = captures[view];
    // A copy of the old values. For a view without a record, operator[] has just created a default
    // one, and that is what gets compared.
    const TabCapture before = capture;
    // Camera takes precedence: camera alone or with microphone gives 0, microphone alone gives 1.
    // The two flags below keep the exact combination.
    capture.kind = camera ? 0 : 1;
    capture.active = true;
    capture.view_generation = report.view_generation;
    capture.camera = camera;
    capture.microphone = microphone;
    changed = before.kind != capture.kind || before.view_generation != capture.view_generation ||
              before.camera != camera || before.microphone != microphone;
  }
  if (!changed) return;
  project_tab_view(state, cache, view);
  // Views are reconciled only when the capture changed whether this one must stay awake, not on
  // each switch between camera and microphone.
  if (owners.keep_awake(state, view) != awake_before) owners.reconcile_views(state);
}

void take_split_tree_report(ShellState& state, std::uint64_t window_number, std::optional<core::SplitTree> split) {
  auto& records = state.tables.windows.records;
  const auto found = records.find(window_number);
  // The split is tested before it is dereferenced, and the native check compares it with the
  // stored split and the window's active space.
  const bool valid = found != records.end() && split &&
                     check_native_split(found->second.split, *split, state.tables, found->second.active_space) ==
                         NativeSplitCheck::Valid;
  if (valid) {
    found->second.split = std::move(split);
    // Only an accepted split advances the session revision and marks it for saving.
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  } else {
    base::write_log_line(engine_line::kRejectedSplit);
  }
  // Runs after a refusal too: the stored split is then unchanged, and projecting it again sends
  // out the layout the shell still holds.
  static_cast<void>(project_window_layout(state));
}

void flush_history_titles(ShellState& state) {
  // The set is emptied up front, so items put back below go into a fresh set and don't disturb the
  // loop.
  auto waiting = std::exchange(state.intake.visits.recent_title_views, {});
  const MonotonicInstant now = report_now(state);
  for (const ItemId item : waiting) {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    // Items dropped here aren't put back. Since visit_is_recent found an entry, the at() below
    // can't throw.
    if (tab == nullptr || tab->title.empty() || !visit_is_recent(state, item, now)) continue;
    const RecordedVisit& visit = state.intake.visits.last_visits.at(item);
    const auto profile = history_profile(state, item);
    // If the tab has moved to another address since the visit, its title belongs to another page
    // and must not be written to the old entry.
    if (!tab->url || tab->url->href() != visit.address || !profile) continue;
    const bool taken = state.ports.store && state.ports.store->update_history_title(*profile, visit.address, tab->title);
    // A missing store or a refused update keeps the item for another try. The retries end by
    // themselves once the visit is older than kHistoryTitleWindow.
    if (!taken) state.intake.visits.recent_title_views.insert(item);
  }
  if (!state.intake.visits.recent_title_views.empty()) arm_history_title_deadline(state);
}

}  // namespace nomvel::app
