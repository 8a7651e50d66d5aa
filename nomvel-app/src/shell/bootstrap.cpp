#include "nomvel/app/shell/bootstrap.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace {
namespace bootstrap_steps {

constexpr std::uint64_t kFirstWindowNumber = 1;

// The lifecycle callback is one-shot: whoever reports first takes it.
void report_terminal(ShellState& state, std::uint8_t outcome) {
  notify_shell_lifecycle(state, outcome);
}

bool refuse(ShellState& state, std::string_view line, std::optional<std::uint8_t> outcome) {
  base::write_log_line(line);
  if (outcome) report_terminal(state, *outcome);
  return false;
}

std::vector<ProfileId> profiles_of(const std::vector<DeletionJournalRecord>& journal) {
  std::vector<ProfileId> profiles;
  profiles.reserve(journal.size());
  for (const DeletionJournalRecord& record : journal) profiles.push_back(record.profile);
  return profiles;
}

bool unique_and_bounded(std::vector<ProfileId> profiles, std::size_t limit) {
  if (profiles.size() > limit) return false;
  std::ranges::sort(profiles);
  return std::ranges::adjacent_find(profiles) == profiles.end();
}

bool session_has_profile(const core::BoundedSessionState& session, ProfileId profile) {
  return std::ranges::any_of(session.profiles, [&](const core::BoundedProfile& p) { return p.id == profile; });
}

// A valid report is kept; an invalid one is the refusal's line.
bool take_degradation_report(ShellState& state, const StoredSessionLoad& load) {
  if (!load.degraded_profiles) return true;
  const auto& report = *load.degraded_profiles;
  const bool valid = !report.empty() && unique_and_bounded(report, kMaxDegradedProfiles) &&
                     std::ranges::all_of(report, [&](ProfileId p) { return session_has_profile(load.session, p); });
  if (!valid) return refuse(state, kBootstrapDegradationInvalid, std::nullopt);
  std::string line(kBootstrapDegradedProfiles);
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (i != 0) line += ',';
    line += report[i].to_string();
  }
  base::write_log_line(line);
  state.profiles.ancillary_degraded.insert(report.begin(), report.end());
  return true;
}

// The space the first window opens in: the session's selected one, else the first space of a profile the session
// holds, else the first-run profile and space.
std::optional<SpaceId> first_window_space(ShellState& state, const BootstrapAreas& areas,
                                          std::optional<SpaceId> selected) {
  if (selected && core::space_list_get(state.tables.spaces, *selected) != nullptr) return selected;
  for (const ProfileId profile : state.tables.profiles.order) {
    if (auto space = core::space_list_first_of_profile(state.tables.spaces, profile)) return space;
  }
  return ensure_default_profile(state, areas.profiles, areas.tools);
}

bool tab_can_show(ShellState& state, const BootstrapAreas& areas, ItemId tab) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return false;
  const WindowSpaceFit fit = tab_in_window_space(state, areas.tabs, tab, window->profile, window->active_space);
  return fit.visible && fit.in_space;
}

// A bootstrapped shell whose front-end asks again: the window laid out and every projection sent anew.
void send_projections_again(ShellState& state, const BootstrapAreas& areas) {
  set_sidebar_peek(state, false, false);
  state.projections.last_tab_projections.clear();
  state.projections.projected_revisions.clear();
  forget_layout_projection(state);
  static_cast<void>(project_window_layout(state));
  project_shell_views(state, areas.views.favicon_cache());
  ProfileContext context{areas.views, areas.tools, areas.profiles};
  emit_profiles_view(state, context);
  // The front-end asks once its document is ready: a tab held behind its barrier is presented to it now.
  retry_presentations_now(state, areas.views);
}

}  // namespace bootstrap_steps
}  // namespace

bool bootstrap_shell(ShellState& state, const BootstrapAreas& areas) {
  using namespace bootstrap_steps;
  // A deletion that failed closed keeps every later attempt out.
  if (state.deletion.failed_closed) return false;
  // The engine's network goes through the proxy the settings name before any page of a session loads.
  if (state.ports.engine) {
    const auto& network = state.settings.network;
    state.ports.engine->apply_proxy_settings(core::parse_proxy_address(network.proxy, network.proxy_address));
  }
  // Until a restart is known to be needed the engine is asked; a newly needed one is announced with the status.
  if (!note_runtime_restart_required(state)) emit_runtime_status(state);
  // Never a second restore over live tables, whatever windows are left.
  if (state.dispatch.bootstrapped) {
    send_projections_again(state, areas);
    restore_focus_state(state);
    return true;
  }
  AppStorePort* store = state.ports.store.get();

  // The journal first: a deletion that had begun must not find its profile restored.
  const auto records = store != nullptr ? store->load_deletion_journal() : std::nullopt;
  if (!records) return refuse(state, kBootstrapJournalUnavailable, kSavedSessionUnreadable);
  const auto journal = std::optional(profiles_of(*records));
  if (!unique_and_bounded(*journal, kMaxDeletionJournalEntries)) {
    return refuse(state, kBootstrapJournalUnbounded, kSavedSessionUnreadable);
  }

  StoredSessionLoad load = store->load_authoritative_session();
  if (load.kind == StoredSessionKind::unrestorable) {
    base::write_log_line(std::string(kBootstrapSessionUnrestorable) + load.reason + "); setting it aside");
    if (auto replaced = store->set_session_aside(); replaced && replaced->kind != StoredSessionKind::unrestorable) {
      state.projections.session_set_aside = true;
      load = std::move(*replaced);
      emit_runtime_status(state);
    } else {
      load.kind = StoredSessionKind::recovery_required;
    }
  }
  switch (load.kind) {
    case StoredSessionKind::recovery_required:
      return refuse(state, std::string(kBootstrapRecoveryRequired) + load.reason,
                    load.reason == kSessionNewerThanSupported ? kSavedSessionFromNewerVersion
                                                              : kSavedSessionUnreadable);
    case StoredSessionKind::unavailable:
      return refuse(state, kBootstrapSessionStoreUnavailable, kSavedSessionUnreadable);
    case StoredSessionKind::unrestorable:  // answered above
    case StoredSessionKind::none:
    case StoredSessionKind::session:
      break;
  }
  const bool first_run = load.kind == StoredSessionKind::none;
  if (!first_run && !take_degradation_report(state, load)) return false;

  std::optional<SpaceId> selected;
  std::optional<ItemId> remembered;
  std::optional<core::SplitTree> split;
  if (!first_run) {
    core::RestoredSession restored = core::restore_session(load.session);
    state.tables.profiles = std::move(restored.profiles);
    state.tables.spaces = std::move(restored.spaces);
    state.tables.items = std::move(restored.items);
    state.tables.recently_closed = std::move(restored.recently_closed);
    selected = restored.active_space;
    remembered = restored.active_item;
    split = std::move(restored.split);
  }

  // The browser's Settings are no longer a tab: an old session's Settings tabs go, and a split showing one with them.
  const std::vector<ItemId> retired = core::items_settings_tabs(state.tables.items);
  for (const ItemId id : retired) {
    if (const core::Tab* tab = core::items_tab(state.tables.items, id); tab != nullptr && tab->view_open) {
      return refuse(state, kBootstrapRetiredSettingsView, std::nullopt);
    }
    if (remembered == id) remembered.reset();
    if (split && core::split_tree_contains(*split, id)) split.reset();
  }
  if (!retired.empty()) static_cast<void>(core::items_remove_many(state.tables.items, retired));

  const bool conflict = (!journal->empty() && first_run) ||
                        std::ranges::any_of(*journal, [&](ProfileId p) {
                          return core::profiles_get(state.tables.profiles, p) != nullptr;
                        });
  if (conflict) return refuse(state, kBootstrapJournalConflict, std::nullopt);

  // Every profile's policy entry starts here with the blocker preference storage holds beside the session, which
  // must name exactly the session's profiles. A port that keeps none gives each profile the disabled one at
  // revision 0, which the first write's conflict corrects.
  std::vector<StoredBlockerPreference> preferences;
  if (load.blocker_preferences) {
    preferences = std::move(*load.blocker_preferences);
  } else {
    for (const ProfileId id : state.tables.profiles.order) preferences.push_back(StoredBlockerPreference{id, 0, false});
  }
  if (!seed_profile_policies(state, preferences)) return refuse(state, kBootstrapBlockerCohortInexact, std::nullopt);

  // The deletions a stopped run left: each goes on from its journal record, within one recovery deadline.
  {
    ProfileContext deletions{areas.views, areas.tools, areas.profiles};
    if (!resume_profile_deletions(state, deletions, *records)) return false;
  }
  // The pictures the person chose for the profiles left: without them each profile was drawn in the colour its id
  // folds to, whatever was saved.
  load_profile_avatars(state);

  if (split && split_has_too_many_leaves(*split)) {
    base::write_log_line("session: discarded oversized split layout");
    split.reset();
  }

  const auto space = first_window_space(state, areas, selected);
  if (!space) return refuse(state, kBootstrapNoFirstRunState, std::nullopt);
  const core::Space* chosen = core::space_list_get(state.tables.spaces, *space);
  if (chosen == nullptr || core::profiles_get(state.tables.profiles, chosen->profile) == nullptr) {
    return refuse(state, kBootstrapSpaceWithoutProfile, std::nullopt);
  }
  const ProfileId profile = chosen->profile;
  if (!areas.profiles.apply_profile_content_policy(state, profile)) {
    base::write_log_line(kBootstrapPolicyNotAdmitted);
  }
  areas.profiles.resync_profile_runtimes(state);

  ShellWindowRecord record;
  record.profile = profile;
  record.active_space = *space;
  record.number = kFirstWindowNumber;
  record.width = kFirstWindowWidth;
  record.height = kFirstWindowHeight;
  if (split) record.split = split_if_valid(std::move(*split), state.tables, *space);
  state.tables.windows.records[kFirstWindowNumber] = std::move(record);
  state.tables.windows.order.push_back(kFirstWindowNumber);
  state.tables.focused_window = kFirstWindowNumber;
  if (remembered && !tab_can_show(state, areas, *remembered)) remembered.reset();

  const auto& tabs = state.settings.tabs;
  const bool waiting = !state.tabs.pending_url_lists.empty();
  const bool with_pages = tabs.startup_pages_enabled && !tabs.startup_pages.empty() && !waiting;
  bool fresh = (with_pages || tabs.startup_new_tab) && !waiting;
  if (fresh && remembered) {
    // A remembered blank tab is the fresh start's tab already.
    const core::Tab* tab = core::items_tab(state.tables.items, *remembered);
    fresh = tab != nullptr && tab->url.has_value();
  }

  TabLifecycle life{areas.model, areas.tabs};
  std::optional<ItemId> activate;
  if (!fresh) {
    activate = remembered;
    if (!activate) {
      const auto strip = tabs_of_space(state, *space);
      if (!strip.empty()) activate = strip.front();
    }
  } else if (remembered) {
    activate = remembered;
  }
  bool shown = false;
  if (!fresh && activate) shown = activate_shell_tab(state, life, *activate);
  // The start's own blank tab, or the chosen tab when none can be opened.
  const auto open_start_tab = [&] {
    if (!open_blank_tab(state, life, tabs.new_position) && activate) {
      static_cast<void>(activate_shell_tab(state, life, *activate));
    }
  };
  // Addresses handed over before the start open tabs of their own below: a blank tab beside them would be one the
  // person never asked for, so it is opened only when none of them gave the window a tab to show.
  const bool blank_after_addresses = !shown && waiting;
  if (!shown && !blank_after_addresses) open_start_tab();

  warm_favicons(state, profile, *space);
  areas.model.reconcile_views(state);
  static_cast<void>(areas.model.commit_shell_changes(state));
  state.session_save.tracking = true;
  state.dispatch.bootstrapped = true;
  ProfileContext context{areas.views, areas.tools, areas.profiles};
  emit_profiles_view(state, context);
  restore_focus_state(state);
  // The extension sets that came before the start run now that their profiles are there.
  apply_pending_extension_sets(state, areas.extensions);
  if (waiting) {
    const auto entries = std::exchange(state.tabs.pending_url_lists, {});
    open_url_list(state, areas.model, entries);
    if (const ShellWindowRecord* window = focused_window_record(state);
        blank_after_addresses && window != nullptr && !window->active_item) {
      open_start_tab();
      static_cast<void>(areas.model.commit_shell_changes(state));
    }
  }
  if (with_pages) open_startup_pages(state, areas.model);
  if (areas.extensions.sync_extension_surfaces(state)) base::write_log_line(kSurfaceSyncAwaitsRetryLog);

  if (!retired.empty()) {
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  }
  if (first_run) save_session_now(state);
  return true;
}

}  // namespace nomvel::app
