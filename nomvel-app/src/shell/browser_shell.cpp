#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/app/shell/browser_shell.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/tab_archive.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocked_tallies.hpp"
#include "nomvel/app/shell/bootstrap.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/extension_events.hpp"
#include "nomvel/app/shell/extension_requests.hpp"
#include "nomvel/app/shell/extension_surfaces.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/view_events.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/focused_context.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/https_upgrade.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/private_windows.hpp"
#include "nomvel/app/shell/profile_deletion.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_site_zoom.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/app/shell/site_zoom.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/app/shell/tab_audio.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/app/work/page_lane_tickets.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/extensions/profiles.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

namespace {
namespace browser_shell {

bool is_private_profile(const ShellTables& tables, ProfileId id) {
  const core::ProfileRecord* profile = core::profiles_get(tables.profiles, id);
  return profile != nullptr && profile->kind == core::ProfileKind::Incognito;
}

std::uint8_t layout_flag(LayoutResult result) {
  switch (result) {
    case LayoutResult::Accepted:
      return kNativeQueued;
    case LayoutResult::NotPlaced:
      return kNativeRefused;
    case LayoutResult::Unsupported:
      break;
  }
  return kNativeUnsupported;
}

// The steps of the shutdown that the later parts own; what they do not have yet keeps the hooks' defaults.
class LaterPartsShutdown final : public ShutdownHooks {
 public:
  explicit LaterPartsShutdown(ShellLaterParts& later) : later_(later) {}
  void step_pending_engine_work(ShellState& state) override { later_.step_pending_engine_work(state); }
  void maintain_content_policies(ShellState& state) override { later_.maintain_content_policies(state); }
  bool flush_time(ShellState& state) override {
    later_.charge_time(state, TimeHandOver::now);
    return state.time_tracking.buckets.size() == 0;
  }
  bool flush_blocked_tallies(ShellState& state, platform::Clock::time_point deadline) override {
    return app::flush_blocked_tallies_for_shutdown(state, deadline);
  }

 private:
  ShellLaterParts& later_;
};

}  // namespace browser_shell
}  // namespace

BrowserShellModel::BrowserShellModel(std::unique_ptr<ExternalLinkOpener> links,
                                     std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots)
    : ShellTabModel(static_cast<TabLifecycleHooks&>(*this)),
      screenshots_(screenshots ? std::move(screenshots) : std::make_shared<work_page::WorkScreenshotsSwitch>()),
      links_(std::move(links)) {}

BrowserShellModel::~BrowserShellModel() = default;

ShellAreas BrowserShellModel::areas(ShellLaterParts& later) {
  return ShellAreas{*this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this,
                    later};
}

// ---- the model ----

bool BrowserShellModel::item_fits_scope(const ShellState& state, ItemId item) {
  const ShellWindowRecord* window = focused_window_record(state);
  const core::Item* found = core::items_get(state.tables.items, item);
  return window != nullptr && found != nullptr && found->placement.space() == window->active_space &&
         item_profile(state.tables, item) == window->profile;
}

std::uint8_t BrowserShellModel::commit_shell_changes(ShellState& state) { return commit_shell_changes(state, {}); }

// Views first, so that the layout places them (also the views the re-plan of live views starts for shown tabs); then
// the front-end's projections and the session's next save. The layout is native work like the views: posted, it
// completes later; refused or unsupported, the operation says so.
std::uint8_t BrowserShellModel::commit_shell_changes(ShellState& state,
                                                     const std::vector<core::CreateViewRequest>& views) {
  std::uint8_t flags = 0;
  // The extensions hear of the focused window's new active tab before its view starts.
  const bool activated = report_focused_activation(state);
  // The extensions' surfaces are settled before the views start: a new tab in front, or another tab brought to the
  // front, becomes the tab its profile's toolbar actions are asked for. Only views made it so before: a window that
  // came up on a tab without a page kept asking for that tab's actions, failing, and showed no extension's button.
  if ((!views.empty() || activated) && sync_extension_surfaces(state)) {
    base::write_log_line(kSurfaceSyncAwaitsRetryLog);
  }
  app::project_toolbar_actions_of_focused_profile(state);
  // With more than one window, a tab made in the focused one is that window's: the other window showing the same
  // space would list it too.
  if (!state.tab_windows.secondary_windows.empty()) pin_items_to_focused_window(state);
  for (const auto& view : views) flags |= start_view(state, view);
  app::reconcile_views(state, *this);
  flags |= browser_shell::layout_flag(project_window_layout(state));
  update_recent_tabs(state, *this, *this);
  app::project_shell_views(state, icons_);
  announce_private_state(state);
  if (state.tables.focused_window) project_recently_closed_menu(state, *state.tables.focused_window);
  publish_media_player(state, *this);
  // One step per finished operation, and only for a session that is kept: before the bootstrap there is none.
  if (state.dispatch.bootstrapped) {
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  }
  return flags;
}

// The profile list carries the private session's state; it is sent again only when the chrome would show another:
// the private side came or went from view, the session began or ended, or its number of tabs changed.
void BrowserShellModel::announce_private_state(ShellState& state) {
  const PrivateScopeFacts scope = private_scope(state);
  const PrivateStateMark& mark = state.recent_tabs.private_mark;
  const bool changed = mark.showing != scope.shown || mark.session != scope.exists ||
                       (scope.exists && mark.tabs != scope.tabs);
  if (!changed) return;
  ProfileContext context{*this, *this, *this};
  emit_profiles_view(state, context);
}

std::uint8_t BrowserShellModel::commit_view_start(ShellState& state, const core::CreateViewRequest& request) {
  return commit_shell_changes(state, {request});
}

// A tab with a view navigates it; a refused navigation is no longer pending.
std::uint8_t BrowserShellModel::commit_navigation(ShellState& state, const core::NavigateRequest& request) {
  // A profile being deleted loads nothing more: the navigation is no longer pending.
  if (item_profile_under_deletion(state, request.item)) {
    base::write_log_line(kNavigationQuarantine);
    static_cast<void>(core::items_take_pending_navigation(state.tables.items, request.item, request.serial));
    return kNativeRefused | commit_shell_changes(state);
  }
  // A tab whose view waits for its profile's policy opens the new address once it starts.
  if (redirect_held_view(state, request)) return kNativeQueued | commit_shell_changes(state);
  const std::uint8_t answer = state.ports.engine ? state.ports.engine->navigate_view(request) : kEngineUnsupported;
  std::uint8_t flags = kNativeQueued;
  if (answer != kEngineQueued) {
    static_cast<void>(core::items_take_pending_navigation(state.tables.items, request.item, request.serial));
    flags = answer == kEngineNotAdmitted ? kNativeRefused : kNativeUnsupported;
  }
  return flags | commit_shell_changes(state);
}

void BrowserShellModel::activate_item(ShellState& state, ItemId item) { ShellTabModel::activate_item(state, item); }

std::optional<ItemId> BrowserShellModel::open_new_tab_item(ShellState& state) {
  return ShellTabModel::open_new_tab_item(state, false);
}

std::optional<ItemId> BrowserShellModel::open_item_beside(ShellState& state, ItemId source, const url::Url& url) {
  const core::Item* found = core::items_get(state.tables.items, source);
  const auto profile = item_profile(state.tables, source);
  if (found == nullptr || !profile) return std::nullopt;
  ExternalUrlRequest request{*profile, found->placement.space(),
                             std::string(url.href()), source, false};
  TabLifecycle life = lifecycle();
  return open_external_url_tab(state, life, request);
}

void BrowserShellModel::touch_tab(ShellState& state, ItemId item) { app::touch_tab(state, item); }

// The source is the window's active tab: the other goes beside it, side by side.
void BrowserShellModel::split_with(ShellState& state, ItemId, ItemId other) {
  static_cast<void>(split_with_tab(state, *this, *this, other, core::SplitAxis::SideBySide));
}

ToolViewFacts BrowserShellModel::tool_view(const ShellState& state) {
  ToolViewFacts facts;
  const ShellWindowRecord* window = focused_window_record(state);
  facts.shown = window != nullptr && window_shows_tool_view(state, *window);
  facts.work = facts.shown && focused_tool_surface(state) == ToolView::Work;
  facts.work_pane_item = shown_work_pane_item(state);
  facts.replaying = state.tool_views.replaying;
  return facts;
}

OperationAnswer BrowserShellModel::park_and_return_to_browsing(ShellState& state, ParkedTabCommand command) {
  return park_and_return(state, *this, *this, std::move(command));
}

void BrowserShellModel::clear_tool_view(ShellState& state) {
  store_tool_view(state, state.tables.focused_window, ToolView::None);
}

void BrowserShellModel::dismiss_permission_prompt(ShellState& state, ItemId item) {
  app::cancel_prompt_of_item(state, item);
}

void BrowserShellModel::recheck_permission_prompt(ShellState& state) { app::recheck_permission_prompt(state); }

// The new-tab search session belongs to the search area, which is not part of the program yet.
std::optional<std::string> BrowserShellModel::search_session_key(const ShellState&) { return std::nullopt; }
void BrowserShellModel::end_newtab_search(ShellState&) {}

PrivateWindowFacts BrowserShellModel::private_window(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return {};
  const auto& aside = window->set_aside;
  const bool shown = browser_shell::is_private_profile(state.tables, window->profile);
  return {shown || (aside && browser_shell::is_private_profile(state.tables, aside->profile)), shown};
}

OperationAnswer BrowserShellModel::open_private_window(ShellState& state) {
  PrivateWindowContext context{*this, *this, *this, *this, *this};
  return app::open_private_window(state, context);
}

// The regular side set aside for the private one comes back in its place; the private one is set aside.
void BrowserShellModel::show_regular_window(ShellState& state) {
  if (!private_window(state).shown) return;
  PrivateWindowContext context{*this, *this, *this, *this, *this};
  swap_private_side(state, context);
}

std::uint8_t BrowserShellModel::end_emptied_private_session(ShellState& state) { return close_private_window(state); }

// The item is remembered as the space's tab, so the switch shows it; a blank tab the window leaves is closed.
void BrowserShellModel::switch_window_space(ShellState& state, core::ids::SpaceId space, ItemId item) {
  if (focused_window_record(state) == nullptr) return;
  state.space_memory.last_active.insert_or_assign(space, item);
  TabLifecycle life = lifecycle();
  const SpaceSwitch done = app::switch_window_space(state, life, space);
  if (done.close_previous && done.previous) static_cast<void>(close_any_tab(state, life, *done.previous));
}

std::uint8_t BrowserShellModel::close_blank_tab(ShellState& state, ItemId item) {
  TabLifecycle life = lifecycle();
  return close_any_tab(state, life, item);
}

// The extensions' restored-tab change is the extension area's; without its runtimes nobody listens.
void BrowserShellModel::post_tab_restored(ShellState&, ItemId) {}

OperationAnswer BrowserShellModel::detach_tab(ShellState& state, ItemId item, bool video_window) {
  if (video_window) return detach_tab_to_video_window(state, *this, *this, item);
  return app::detach_tab(state, *this, *this, item);
}

OperationAnswer BrowserShellModel::bookmark_page(ShellState& state, ItemId item) {
  return bookmark_current_page(state, item);
}

bool BrowserShellModel::view_busy(const ShellState& state, ItemId item) { return keep_awake(state, item); }

void BrowserShellModel::reconcile_views(ShellState& state) { app::reconcile_views(state, *this); }
void BrowserShellModel::forget_site_zoom_since(ShellState& state, ProfileId profile,
                                               std::optional<std::int64_t> since) {
  // The store drops the levels set from the start on with the history; the cache keeps the older ones.
  SiteZoom& zoom = site_zoom(state);
  std::optional<SiteZoomMap> kept;
  if (since) {
    kept.emplace();
    for (const auto& [site, level] : zoom.site_zoom_levels(profile)) {
      if (level.updated_at < *since) kept->emplace(site, level);
    }
  }
  zoom.replace_site_zoom_levels(profile, std::move(kept));
}

// ---- the tab lifecycle's neighbours ----

bool BrowserShellModel::profile_being_deleted(const ShellState& state, ProfileId profile) {
  return profile_under_deletion(state, profile);
}
// A tab's icon state goes with its favicon records.
void BrowserShellModel::forget_media_session(ShellState& state, ItemId item) {
  drop_media_session(state, *this, *this, item);
}
void BrowserShellModel::forget_tab_icon(ShellState& state, ItemId item) { drop_item_side_state(state, item); }
void BrowserShellModel::release_work_pane_tab(ShellState& state) { release_work_pane(state); }
bool BrowserShellModel::extension_runtime_running(const ShellState& state, ProfileId profile,
                                                  std::string_view extension_id) {
  const auto& tables = state.extension_runtimes.runtime_tables;
  const auto table = tables.find(profile);
  if (table == tables.end()) return false;
  return std::ranges::any_of(table->second, [&](const auto& entry) {
    const ExtensionStartState* start = extension_start_state(state, profile, entry.first);
    return entry.second.extension_id == extension_id && start != nullptr && start->kind == ExtensionStartKind::Running;
  });
}

OperationAnswer BrowserShellModel::bring_tab_forward(ShellState& state, ItemId item) {
  return bring_item_forward(state, item);
}

// No tool view can cover the browser without its area, so an event is never parked: it is refused as unsupported.
OperationAnswer BrowserShellModel::park_event_and_leave_tool_view(ShellState&, engine::EngineEvent) {
  return answers::kUnsupported;
}

bool BrowserShellModel::create_tab_view(ShellState& state, const core::CreateViewRequest& request) {
  return start_view(state, request) == kNativeQueued;
}

std::uint8_t BrowserShellModel::start_view(ShellState& state, const core::CreateViewRequest& request) {
  // A quarantined profile gets no view, and neither does any view once a deletion failed closed. The tab shows
  // unloaded rather than as a view that never comes.
  if (item_profile_under_deletion(state, request.item)) {
    base::write_log_line(kViewCreateQuarantine);
    static_cast<void>(core::items_reset_tab_page(state.tables.items, request.item));
    return kNativeRefused;
  }
  if (state.deletion.failed_closed) return kNativeRefused;
  // No page loads before its profile's content policy is in force: the start waits for it instead.
  if (const auto profile = item_profile(state.tables, request.item)) {
    ShellContentPolicyHooks hooks(*this, *this);
    switch (hold_view_start(state, hooks, *profile, request)) {
      case ViewStartHold::Held:
        return kNativeQueued;
      case ViewStartHold::Refused:
        static_cast<void>(core::items_reset_tab_page(state.tables.items, request.item));
        return kNativeRefused;
      case ViewStartHold::Pass:
        break;
    }
  }
  if (const auto held = hold_at_resident_ceiling(state, *this, request)) return *held ? kNativeQueued : kNativeRefused;
  // The engine builds the view for the tab's profile, in the tab's window (window 1 when it has none); a tab
  // without a profile has no view.
  const auto scope = profile_scope_of_item(state, request.item);
  if (!scope) return kNativeRefused;
  const ViewOwner owner{scope->profile, scope->kind == core::ProfileKind::Incognito,
                        window_of_item(state, request.item).value_or(1)};
  core::CreateViewRequest load = request;
  if (const auto https = app::https_upgrade_for_view(state, request.item, request.url)) {
    if (auto upgraded = url::parse(*https)) load.url = std::move(*upgraded);
  }
  const std::uint8_t answer = state.ports.engine ? state.ports.engine->create_view(load, owner) : kEngineUnsupported;
  if (answer == kEngineQueued) {
    note_view_created(state, request.item);
    return kNativeQueued | settle_new_view(state, request.item);
  }
  return answer == kEngineNotAdmitted ? kNativeRefused : kNativeUnsupported;
}

// A view the engine makes plays sound and shows 100 %: a tab muted while it had no view is muted again, and the zoom
// it showed before is dropped for its site's level (or the profile's default), which is what a new page opens at.
std::uint8_t BrowserShellModel::settle_new_view(ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr) return 0;
  if (tab->muted) static_cast<void>(state.ports.engine->set_view_muted(item, true));
  const bool zoom_reset = std::abs(tab->zoom - 1.0) >= kZoomFactorTolerance;
  if (zoom_reset) {
    static_cast<void>(core::items_set_zoom(state.tables.items, item, 1.0));
    if (state.dispatch.bootstrapped) {
      advance_session_revision(state.session_save);
      mark_session_dirty(state);
    }
  }
  std::uint8_t flags = 0;
  switch (site_zoom(state).reapply_site_zoom(item)) {
    case kZoomRequestPosted:
      break;
    case kEngineUnsupported:
      flags = kNativeUnsupported;
      break;
    default:
      flags = kNativeRefused;
      break;
  }
  if (zoom_reset) app::project_tab_view(state, icons_, item);
  return flags;
}

// ---- views ----

FaviconCache& BrowserShellModel::favicon_cache() { return icons_; }

bool BrowserShellModel::keep_awake(const ShellState& state, ItemId item) {
  const auto capture = state.tabs.captures.find(item);
  return (capture != state.tabs.captures.end() && capture->second.active) || tab_counts_audible(state, item);
}

std::optional<ItemId> BrowserShellModel::shown_work_pane_item(const ShellState& state) {
  const WorkPaneState* pane = focused_work_pane(state);
  if (pane == nullptr || focused_tool_surface(state) != ToolView::Work) return std::nullopt;
  return pane->item;
}

// A pane whose tab went away shows no tab any more.
void BrowserShellModel::sync_work_pane(ShellState& state) {
  const WorkPaneState* pane = focused_work_pane(state);
  if (pane != nullptr && core::items_tab(state.tables.items, pane->item) == nullptr) release_work_pane(state);
}

void BrowserShellModel::create_shell_view(ShellState& state, const core::CreateViewRequest& request) {
  static_cast<void>(start_view(state, request));
}

// The content blocker keeps no per-tab records in the program yet.
void BrowserShellModel::drop_blocker_bookkeeping(ShellState&, ItemId) {}

std::optional<std::string> BrowserShellModel::take_https_fallback(ShellState& state, ItemId item) {
  return app::take_https_fallback(state, item);
}

// ---- tool views ----

// A parked command runs again through the tab command it came from; its answer was given when it was parked.
void BrowserShellModel::replay_parked_command(ShellState& state, const ParkedTabCommand& command) {
  state.tool_views.replaying = true;
  switch (command.kind) {
    case parked_kind::kNewTab:
      static_cast<void>(open_new_tab(state, *this));
      break;
    case parked_kind::kActivate:
      if (command.item) static_cast<void>(activate_tab(state, *this, *command.item));
      break;
    case parked_kind::kClose:
      if (command.item) static_cast<void>(close_tab(state, *this, *command.item));
      break;
    case parked_kind::kNavigate:
      if (command.item) static_cast<void>(navigate_tab(state, *this, *command.item, command.text));
      break;
    case parked_kind::kOpenUrl:
      static_cast<void>(open_url_in_browser(state, *this, command.text, command.flag));
      break;
    case parked_kind::kUrlList:
      open_url_list(state, *this, command.list);
      break;
    case kSpaceCommandKind:
      if (command.space) static_cast<void>(switch_space(state, *command.space));
      break;
    case kProfilesSwitchKind:
      // A profile switch asked over a tool page: the window is back on its pages, so the switch is made now.
      if (const auto profile = core::ids::ProfileId::parse_canonical(command.text)) {
        ProfileContext context{*this, *this, *this};
        static_cast<void>(app::switch_profile(state, context, *profile));
      }
      break;
    case shell_kind::kMediaPlayerAction:
      if (command.item) {
        TabLifecycle life = lifecycle();
        static_cast<void>(app::bring_tab_forward(state, life, *command.item));
      }
      break;
    case parked_kind::kCommandId:
      // The private-window commands that waited behind a tool view.
      if (command.text == "window.newPrivate") static_cast<void>(open_private_window(state));
      if (command.text == "window.showRegular") static_cast<void>(show_regular_side(state, *this));
      break;
    default:
      break;
  }
  state.tool_views.replaying = false;
}

bool BrowserShellModel::end_work_pane(ShellState& state) {
  TabLifecycle life = lifecycle();
  return close_work_pane(state, life);
}

bool BrowserShellModel::apply_layout(ShellState& state) {
  return project_window_layout(state) == LayoutResult::Accepted;
}

void BrowserShellModel::emit_ui_command(ShellState& state, std::string_view command) {
  if (state.ports.events) state.ports.events->ui_command(shell_event_window(state), std::string(command));
}

// ---- command ids ----

OperationAnswer BrowserShellModel::switch_to_recent_tab(ShellState& state, bool forward) {
  return app::switch_to_recent_tab(state, *this, !forward);
}

OperationAnswer BrowserShellModel::switch_space(ShellState& state, core::ids::SpaceId space) {
  TabLifecycle life = lifecycle();
  return app::switch_space(state, life, space);
}

OperationAnswer BrowserShellModel::step_profile(ShellState& state, bool forward) {
  ProfileContext context{*this, *this, *this};
  return app::step_profile(state, context, forward);
}

OperationAnswer BrowserShellModel::save_page(ShellState& state) { return app::save_page(state, *this); }
OperationAnswer BrowserShellModel::view_page_source(ShellState& state) { return app::view_page_source(state, *this); }
OperationAnswer BrowserShellModel::autofill_password(ShellState& state) { return app::autofill_password(state, *this); }

OperationAnswer BrowserShellModel::step_zoom(ShellState& state, std::uint8_t step) {
  return site_zoom(state).step_tab_zoom(step);
}

void BrowserShellModel::answer_zoom_call(ShellState& state, core::ids::ProfileId profile, ShellMessage& message) {
  site_zoom(state).answer_zoom_call_message(profile, message);
}

SiteZoom& BrowserShellModel::site_zoom(ShellState& state) {
  if (!site_zoom_) site_zoom_ = std::make_unique<ShellSiteZoom>(state, icons_);
  return site_zoom_->zoom();
}

OperationAnswer BrowserShellModel::open_new_window(ShellState& state) { return app::open_new_window(state); }
OperationAnswer BrowserShellModel::show_private_window(ShellState& state) {
  PrivateWindowContext context{*this, *this, *this, *this, *this};
  return show_private_side(state, context);
}
std::uint8_t BrowserShellModel::close_private_window(ShellState& state) {
  PrivateWindowContext context{*this, *this, *this, *this, *this};
  return close_private_session(state, context);
}
OperationAnswer BrowserShellModel::end_transient_tab(ShellState& state) {
  TabLifecycle life = lifecycle();
  return work_pane_hide(state, life);
}

OperationAnswer BrowserShellModel::apply_shell_setting(ShellState& state, std::string_view key,
                                                       std::string_view value) {
  return app::apply_shell_setting(state, *this, key, value);
}

OperationAnswer BrowserShellModel::apply_work_screenshots_change(ShellState& state,
                                                                 const work_page::WorkScreenshotsChange& change) {
  return apply_work_screenshots_setting(state, *this, change);
}

// The dispatcher answers both of these itself; they are never asked of the areas.
bool BrowserShellModel::blocked_during_window_transition(const ShellState&, const ShellMessage&) { return false; }
OperationAnswer BrowserShellModel::run_message(ShellState&, ShellMessage&) { return answers::kUnsupported; }

// ---- tab windows ----

void BrowserShellModel::bind_favicon_surface(ShellState&, ipc::IconSurface, ProfileId) {}

void BrowserShellModel::cancel_prompt_of_item(ShellState& state, ItemId item) {
  app::cancel_prompt_of_item(state, item);
}

bool BrowserShellModel::item_is_settled_web_page(const ShellState& state, ItemId item) {
  const bool native_settled = !state.tabs.sleep_records.contains(item) && !state.tabs.sleep_requested.contains(item);
  return app::item_is_settled_web_page(state.tables, item, native_settled, item_fits_scope(state, item));
}

bool BrowserShellModel::view_record_pending(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->view_open && !state.view_lifecycle.view_created.contains(item);
}

void BrowserShellModel::activate_next_item(ShellState& state, std::uint64_t window, ItemId leaving) {
  auto found = state.tables.windows.records.find(window);
  if (found == state.tables.windows.records.end()) return;
  ShellWindowRecord& record = found->second;
  // Not only the tab right after it: the last tab of the list moved out left the window showing none, and the tab
  // after it may be another window's.
  record.active_item = next_tab_of_window(state, window, leaving);
}

void BrowserShellModel::lay_out_window(ShellState& state, std::uint64_t window) {
  if (state.tables.focused_window == window) static_cast<void>(project_window_layout(state));
}

bool BrowserShellModel::window_can_be_laid_out(const ShellState& state, std::uint64_t window) {
  return state.tables.windows.records.contains(window);
}

std::uint8_t BrowserShellModel::close_window_private_session(ShellState& state, std::uint64_t window) {
  PrivateWindowContext context{*this, *this, *this, *this, *this};
  return close_private_session(state, context, window);
}

// The favicon records of the item: its sticky record and the cache's record of what its icon was resolved for.
void BrowserShellModel::drop_item_side_state(ShellState& state, ItemId item) {
  state.favicons.sticky_favicon_keys.erase(item);
  tab_icons_.forget_tab_icon(state, item);
}

OperationAnswer BrowserShellModel::bring_item_forward(ShellState& state, ItemId item) {
  const auto window = window_of_item(state, item);
  if (!window) return answers::kInvalidScope;
  if (!switch_window_context(state, *window)) return answers::kNoFocusedWindow;
  TabLifecycle life = lifecycle();
  const OperationAnswer answer = app::bring_tab_forward(state, life, item);
  if (answer.outcome != ipc::OperationOutcome::Rejected && state.ports.events) {
    state.ports.events->bring_forward(*window);
  }
  return answer;
}

OperationAnswer BrowserShellModel::set_tab_muted(ShellState& state, ItemId item, bool muted) {
  return app::set_tab_muted(state, *this, item, muted);
}
void BrowserShellModel::project_tab_metadata(ShellState& state, ItemId item) {
  project_extension_metadata(state, *this, item);
}
const core::MediaState* BrowserShellModel::media_state(const ShellState& state, ItemId item) {
  return state.audio.sessions.find(item);
}
void BrowserShellModel::signal_tool_view(ShellState& state) { app::signal_tool_view(state, *this); }

// ---- engine events handed on ----

// The view's own life (its committed documents, which the chrome presentation waits for, its failure, sleep and end)
// goes to the view events; the owners of the handed-over kinds that are not part of the program yet leave the
// event alone.
void BrowserShellModel::hand_over(ShellState& state, EngineEvent& event) {
  if (take_view_event(state, *this, event)) return;
  if (TabLifecycle life = lifecycle(); take_extension_engine_event(state, *this, *this, life, event)) return;
  if (take_tab_icon_event(state, tab_icons_, event)) return;
  if (take_sign_in_event(state, *this, event)) return;
  if (take_external_app_event(state, *this, *this, event)) return;
  if (take_blocked_popup_event(state, *this, event)) return;
  if (take_download_question_event(state, *this, event)) return;
  auto* report = event.as<ViewReport>();
  if (report == nullptr) return;
  if (event.kind() == engine::EngineEventKind::MediaPlaybackChanged) {
    take_audio_state(state, *this, *this, report->view, report->flags[0] != 0);
  } else if (event.kind() == engine::EngineEventKind::MediaSessionChanged) {
    take_media_session(state, *this, *this, report->view, report->record.get<core::MediaReport>());
  } else if (event.kind() == engine::EngineEventKind::ZoomGesture) {
    site_zoom(state).take_native_zoom_gesture(report->view, report->scale);
  } else if (event.kind() == engine::EngineEventKind::ZoomSettled) {
    site_zoom(state).settle_native_zoom(report->view, report->serial, report->scale, report->flags[0] != 0);
  } else if (event.kind() == engine::EngineEventKind::SameDocumentNavigation) {
    if (apply_committed_address(state, icons_, report->view, report->text)) {
      tab_icons_.resolve_tab_icon(state, report->view);
    }
  } else if (event.kind() == engine::EngineEventKind::NavigationHistoryReport) {
    take_navigation_history_report(state, *report);
  } else if (event.kind() == engine::EngineEventKind::ExtensionStoreClick) {
    TabLifecycle life = lifecycle();
    store_button_clicked(state, *this, life, report->view, report->text);
  } else if (event.kind() == engine::EngineEventKind::FindResult) {
    take_find_result(state, event);
  } else if (event.kind() == engine::EngineEventKind::FocusSiteShut) {
    take_focus_blocked_navigation(state, report->view, report->text);
  } else if (event.kind() == engine::EngineEventKind::PageSourceReady) {
    // The page's serialized document, opened as a Page Source page when it answers the outstanding request.
    app::take_page_source(state, *this, *this, report->view, std::move(report->text), report->flags[0]);
  } else if (event.kind() == engine::EngineEventKind::ResponsivenessChanged) {
    // A page that stopped answering is asked about on its tab: wait for it, or reload it.
    take_responsiveness(state, *this, report->view, report->flags[0] != 0);
  } else if (event.kind() == engine::EngineEventKind::PasswordSubmitted) {
    // The sign-in a page sent, offered for saving on its tab (or ended at once when it may not be offered).
    take_password_offer(state, *this, report->view, report->text, report->number);
  }
}
bool BrowserShellModel::profile_quarantined(const ShellState& state, ProfileId profile) {
  return profile_under_deletion(state, profile);
}

void BrowserShellModel::deny_page_permission_request(ShellState& state, const EngineEvent& event) {
  const auto* report = event.as<ProfileReport>();
  if (report == nullptr || !report->item) return;
  static_cast<void>(app::deny_page_permission_request(state, report->profile, *report->item, report->serial));
}

void BrowserShellModel::open_page_permission_prompt(ShellState& state, const EngineEvent& event) {
  const auto* report = event.as<ProfileReport>();
  if (report == nullptr || !report->item) return;
  PagePermissionPrompt request;
  request.profile = report->profile;
  request.item = *report->item;
  request.serial = report->serial;
  request.origin = report->text;
  request.request_kind = report->flags[0];
  request.blocked_by_system = report->flags[1] != 0;
  app::open_page_permission_prompt(state, std::move(request));
}

void BrowserShellModel::forget_profile_page_permissions(ShellState& state, ProfileId profile) {
  app::forget_profile_page_permissions(state, profile);
}

void BrowserShellModel::forget_other_page_decisions(ShellState& state, ItemId view, std::uint64_t generation) {
  forget_other_document_decisions(state, view, generation);
}

void BrowserShellModel::close_http_auth_request(ShellState& state, ItemId view) {
  app::close_http_auth_request(state, *this, view, std::nullopt);
}
// A view that ended makes no sound: its mark goes at once, without the linger, and so does its session.
void BrowserShellModel::forget_ended_view_media(ShellState& state, ItemId view) {
  if (core::items_clear_audio(state.tables.items, view)) project_tab_view(state, view);
  state.audio.linger.erase(view);
  drop_media_session(state, *this, *this, view);
}

ActionSettlementVerdict BrowserShellModel::settle_action(ShellState& state, const EngineEvent& event) {
  return settle_action_event(state, event);
}
ToolbarRefresh BrowserShellModel::refresh_toolbar_actions(ShellState& state, ProfileId profile) {
  return toolbar_refresh_of(app::refresh_toolbar_actions(state, *this, profile));
}
bool BrowserShellModel::sync_extension_surfaces(ShellState& state) {
  TabLifecycle life = lifecycle();
  return app::sync_extension_surfaces(state, *this, life).retry;
}
void BrowserShellModel::announce_extension_actions(ShellState& state, ProfileId profile) {
  app::project_toolbar_actions(state, profile);
}
// A zoom request can only be waiting once the site zoom was made.
std::optional<double> BrowserShellModel::pending_zoom_factor(const ShellState&, ItemId tab) {
  if (!site_zoom_) return std::nullopt;
  const PendingZoomRequest* pending = site_zoom_->zoom().pending_request(tab);
  return pending == nullptr ? std::nullopt : std::optional<double>(pending->factor);
}
int BrowserShellModel::default_zoom_percent(const ShellState& state) { return state.settings.default_zoom; }
std::uint8_t BrowserShellModel::request_native_zoom(ShellState& state, ItemId tab, double factor) {
  return site_zoom(state).request_native_zoom(tab, factor, false);
}
void BrowserShellModel::open_browse_surface(ShellState& state) {
  static_cast<void>(begin_return_to_browsing(state, *this, *this));
}
void BrowserShellModel::browser_shown(ShellState& state) {
  // The chrome was handed the return's layout while the tool view still covered the window, without its split.
  app::project_shell_views(state, icons_);
  TabLifecycle life = lifecycle();
  replay_parked_browser_request(state, *this, *this, life);
}
void BrowserShellModel::project_toolbar_actions(ShellState& state, ProfileId profile) {
  app::project_toolbar_actions(state, profile);
}
void BrowserShellModel::report_action_failure(ShellState& state, ProfileId profile, std::optional<ItemId> tab,
                                              ActionRejection reason) {
  app::report_action_failure(state, profile, tab, reason);
}
void BrowserShellModel::report_action_shortcut(ShellState& state, const EngineEvent& event) {
  if (const auto request = action_shortcut_request(state, event)) {
    app::report_action_shortcut(state, request->first, request->second);
  }
}
bool BrowserShellModel::receives_browser_metadata(const ShellState&, ProfileId) { return false; }
bool BrowserShellModel::project_browser_metadata(ShellState&, ProfileId) { return false; }

void BrowserShellModel::notify_address_recorded(ShellState& state, ProfileId profile, std::string_view address) {
  app::notify_address_recorded(state, profile, address);
}

void BrowserShellModel::note_tab_activity(ShellState& state, ItemId view) { app::note_tab_activity(state, view); }

void BrowserShellModel::forget_https_upgrade(ShellState& state, ItemId view, const url::Url& url) {
  app::forget_https_upgrade(state, view, url);
}

std::string BrowserShellModel::site_label_of_url(const url::Url& url) { return app::site_label_of_url(url); }

HttpsUpgradeAnswer BrowserShellModel::https_upgrade_failed(ShellState& state, ItemId view) {
  return app::https_upgrade_failed(state, *this, view);
}

void BrowserShellModel::apply_tab_zoom(ShellState& state, ItemId view) { site_zoom(state).reapply_site_zoom(view); }
void BrowserShellModel::note_favicon_navigation(ShellState& state, ItemId view) {
  tab_icons_.resolve_tab_icon(state, view);
}
void BrowserShellModel::note_load_finished(ShellState& state, ItemId view) {
  app::https_upgrade_loaded(state, view);
  tab_icons_.retry_tab_icon(state, view);
}

void BrowserShellModel::report_view_layout(ShellState& state, ItemId view) {
  if (window_of_item(state, view) == state.tables.focused_window) static_cast<void>(project_window_layout(state));
  // A tab that finished loading has the engine keep a spare view of its profile for the next tab.
  app::report_view_layout(state, view);
  // A refresh of the profile's toolbar actions asked before its front tab had a view failed, and the maintenance
  // tick would ask again only up to a minute later, the extensions' buttons missing meanwhile; a tab's load is the
  // first moment it can succeed.
  if (const auto profile = item_profile(state.tables, view);
      profile && core::extensions::has_active_extension_profile(state.extension_runtimes.stale_actions, *profile)) {
    static_cast<void>(refresh_toolbar_actions(state, *profile));
  }
}

void BrowserShellModel::present_work_item(ShellState& state, ItemId view, bool present) {
  app::present_work_item(state, *this, view, present);
}

void BrowserShellModel::refresh_tab_preview(ShellState& state, ItemId view) { app::refresh_tab_preview(state, view); }

std::optional<std::uint64_t> BrowserShellModel::presented_generation_of(const ShellState& state, ItemId view) {
  return app::presented_generation_of(state, view);
}

std::optional<ItemId> BrowserShellModel::find_target(const ShellState& state) { return find_session_target(state); }

// ---- the blocker's status, profiles, toolbar actions, essentials, split views, page requests ----

void BrowserShellModel::refresh_blocker_status(ShellState& state) { publish_blocker_status(state); }

// A profile made here gets the preference storage registers it with, so its blocker and its first change agree with
// what storage holds.
bool BrowserShellModel::register_profile_runtime(ShellState& state, ProfileId profile) {
  if (!register_profile_policy(state, profile, kRegisteredProfileBlockerEnabled)) return false;
  profile_policy(state, profile)->stored_revision = kRegisteredProfileBlockerRevision;
  return true;
}
void BrowserShellModel::unregister_profile_runtime(ShellState& state, ProfileId profile) {
  unregister_profile_policy(state, profile);
}
void BrowserShellModel::resync_profile_runtimes(ShellState&) {}
bool BrowserShellModel::apply_profile_content_policy(ShellState& state, ProfileId profile) {
  ShellContentPolicyHooks hooks(*this, *this);
  return ensure_profile_policy(state, hooks, profile);
}

PrivateScopeFacts BrowserShellModel::private_scope(const ShellState& state) {
  const PrivateWindowFacts facts = private_window(state);
  PrivateScopeFacts scope{facts.exists, facts.shown, std::nullopt, 0};
  const ShellWindowRecord* window = focused_window_record(state);
  if (window != nullptr && facts.shown) {
    scope.profile = window->profile;
    scope.tabs = tabs_of_space(state, window->active_space, true).size();
  } else if (window != nullptr && window->set_aside && facts.exists) {
    scope.profile = window->set_aside->profile;
  }
  return scope;
}

bool BrowserShellModel::set_aside_private_scope(ShellState& state) {
  const bool shown = private_window(state).shown;
  show_regular_window(state);
  return shown && !private_window(state).shown;
}

// The layout places only the items the focused window shows, so laying it out again hides the view.
void BrowserShellModel::hide_item_view(ShellState& state, ItemId) { static_cast<void>(project_window_layout(state)); }

void BrowserShellModel::refresh_scope_favicons(ShellState&, ProfileId, core::ids::SpaceId, std::optional<ItemId>) {}

bool BrowserShellModel::favicon_known(const ShellState&, ProfileId, std::string_view) { return false; }
void BrowserShellModel::record_known_favicon(ShellState&, ProfileId, std::string_view) {}
bool BrowserShellModel::cache_favicon(ShellState&, ProfileId, std::string_view, std::span<const std::uint8_t>) {
  return false;
}

std::uint8_t BrowserShellModel::wake_item_view(ShellState& state, ItemId item) {
  if (request_wake(state, item)) return 0;
  if (auto request = core::items_open_view(state.tables.items, item)) {
    return create_tab_view(state, *request) ? std::uint8_t{0} : kNativeRefused;
  }
  return 0;
}

PageDecisionStore& BrowserShellModel::decisions(ShellState& state) {
  if (!decisions_) decisions_ = std::make_unique<ShellSiteDecisions>(state);
  return *decisions_;
}
ExternalLinkOpener& BrowserShellModel::opener() { return *links_; }

void BrowserShellModel::project_tab_view(ShellState& state, ItemId item) {
  app::project_tab_view(state, icons_, item);
}

bool BrowserShellModel::is_work_pane_tab(const ShellState& state, ItemId item) {
  const WorkPaneState* pane = focused_work_pane(state);
  return pane != nullptr && pane->item == item;
}

bool BrowserShellModel::shows_browsing_content(const ShellState& state) { return !tool_view(state).shown; }

OperationAnswer BrowserShellModel::open_url_in_new_tab(ShellState& state, const url::Url& url) {
  return open_url_tab(state, *this, url, true);
}

// ---- settings applied while the shell runs ----

work_page::WorkScreenshotsSwitch& BrowserShellModel::screenshots_switch() { return *screenshots_; }
// Time tracking and focus rounds are not part of the program yet: there is nothing running to stop or re-check.
void BrowserShellModel::stop_time_tracking(ShellState& state) { app::charge_time(state, TimeHandOver::now); }
void BrowserShellModel::reevaluate_focus_blocking(ShellState& state) { apply_focus_blocking(state); }
void BrowserShellModel::stop_focus_session(ShellState& state) { app::stop_focus_session(state); }
void BrowserShellModel::run_lifecycle_step(ShellState& state) { reconcile_views(state); }
// Page zoom is the zoom area's, not part of the program yet.
void BrowserShellModel::apply_tab_zoom(ShellState& state) {
  site_zoom(state).set_default_percent(state.settings.default_zoom);
}
void BrowserShellModel::return_to_browsing(ShellState& state) {
  static_cast<void>(begin_return_to_browsing(state, *this, *this));
}

// ---- the later parts ----

BrowserShellLaterParts::BrowserShellLaterParts(BrowserShellModel& model) : model_(model), content_policy_(model, model) {}

bool BrowserShellLaterParts::bootstrap(ShellState& state) {
  if (!bootstrap_shell(state, BootstrapAreas{model_, model_, model_, model_, model_, model_})) return false;
  app::recheck_permission_prompt(state);
  archive_idle_tabs(state);
  return true;
}

void BrowserShellLaterParts::archive_idle_tabs(ShellState& state) {
  TabLifecycle life{model_, model_};
  app::archive_idle_tabs(state, life);
}

void BrowserShellLaterParts::shut_down(ShellState& state, ShellMessage& message) {
  browser_shell::LaterPartsShutdown hooks(*this);
  shut_down_shell(state, hooks, message);
}

bool BrowserShellLaterParts::settle_page_lanes(ShellState& state) { return run_page_lane_pass(state); }
void BrowserShellLaterParts::step_solo_lane(ShellState& state) { app::step_solo_lane(state); }
std::optional<platform::Clock::time_point> BrowserShellLaterParts::page_lane_deadline(const ShellState& state) {
  return app::page_lane_deadline(state);
}

void BrowserShellLaterParts::sync_focused_context(ShellState& state) { app::sync_focused_context(state, model_); }
void BrowserShellLaterParts::flush_blocked_tallies(ShellState& state) { app::flush_blocked_tallies(state); }
void BrowserShellLaterParts::charge_time(ShellState& state, TimeHandOver hand_over) {
  app::charge_time(state, hand_over);
}
std::optional<std::vector<std::string>> BrowserShellLaterParts::focus_shut_domains(const ShellState& state) {
  return app::focus_shut_domains(state);
}
void BrowserShellLaterParts::release_focus_covered_tabs(ShellState& state) {
  app::release_focus_covered_tabs(state, model_);
}
void BrowserShellLaterParts::sync_policy_supply(ShellState& state) { app::sync_policy_supply(state, content_policy_); }
void BrowserShellLaterParts::maintain_content_policies(ShellState& state) {
  app::maintain_content_policies(state, content_policy_);
}
void BrowserShellLaterParts::retry_due_enable_writes(ShellState& state) {
  app::retry_due_enable_writes(state, content_policy_);
}

bool BrowserShellLaterParts::retry_extension_surfaces(ShellState& state) {
  TabLifecycle life{model_, model_};
  return retry_waiting_extension_surfaces(state, model_, life);
}
bool BrowserShellLaterParts::refresh_stale_toolbar_actions(ShellState& state) {
  return refresh_waiting_toolbar_actions(state, model_);
}

OperationAnswer BrowserShellLaterParts::run_message(ShellState& state, ShellMessage& message) {
  if (message.kind() == kFocusedContextLeaseKind) {
    take_focused_context_request(state, model_, message);
    return answers::kApplied;
  }
  TabLifecycle life{model_, model_};
  if (std::optional<OperationAnswer> answer; take_work_pane_message(state, life, message, answer)) {
    return answer.value_or(answers::kApplied);
  }
  if (take_extension_set_message(state, model_, message)) return answers::kApplied;
  ProfileContext context{model_, model_, model_};
  switch (message.kind()) {
    case kExtensionContextRequestKind:
      answer_extension_context_request(state, model_, message);
      return answers::kApplied;
    case kLiveExtensionsRequestKind:
      answer_live_extensions_request(state, model_, message);
      return answers::kApplied;
    case kPageLaneRequestKind:
      take_page_lane_message(state, message);
      return answers::kApplied;
    case kDeletionProgressKind:
      take_deletion_progress(state, context, message);
      return answers::kApplied;
    case kDeletionDeadlineKind:
      take_deletion_deadline(state, context, message);
      return answers::kApplied;
    default:
      return ShellLaterParts::run_message(state, message);
  }
}

std::optional<OperationAnswer> BrowserShellLaterParts::run_operation(ShellState& state, ShellMessage& command,
                                                                     const std::string& token) {
  if (command.kind() != chrome_kind::kProfilesDelete) return ShellLaterParts::run_operation(state, command, token);
  const ProfileId profile(ulid_of_timer_key(command.bytes16(kCommandProfileAt)));
  const OperationAnswer answer = request_profile_deletion(state, token, profile);
  if (answer.reason != ipc::OperationReason::StoreWorkPending) return answer;
  // Accepted: the token is answered when the deletion completes.
  ProfileContext context{model_, model_, model_};
  advance_profile_deletion(state, context, profile);
  return std::nullopt;
}

void BrowserShellLaterParts::drain_deletion_results(ShellState& state) {
  ProfileContext context{model_, model_, model_};
  app::drain_deletion_results(state, context);
}

// ---- the dispatch the shell thread runs ----

namespace {
namespace browser_shell {

// Owns the model and the later parts for as long as the dispatcher over them lives.
class OwningDispatch final : public ShellDispatch {
 public:
  OwningDispatch(std::unique_ptr<ExternalLinkOpener> links, std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots,
                 std::shared_ptr<WorkToolsClosing> work_tools, std::unique_ptr<AgentBrowserResources> work_resources,
                 std::shared_ptr<AgentLifecycleOwner> lifecycle_owner)
      : model_(std::move(links), std::move(screenshots)),
        later_(model_),
        dispatcher_(model_.areas(later_)),
        work_tools_(std::move(work_tools)),
        work_resources_(std::move(work_resources)),
        lifecycle_owner_(std::move(lifecycle_owner)) {}

  void begin(ShellState& state) override {
    model_.bind_favicon_state(state);
    if (!state.page_lanes.actions) state.page_lanes.actions = make_ticket_page_lane_actions();
    if (work_tools_ && !state.shutdown.work_tools) state.shutdown.work_tools = work_tools_;
    if (work_resources_ && !state.page_lanes.work_resources) state.page_lanes.work_resources = std::move(work_resources_);
    // Registered once: an owner the shutdown already took stays taken.
    if (lifecycle_owner_ && !state.page_lanes.lifecycle_owner_registered) {
      state.page_lanes.lifecycle_owner = std::move(lifecycle_owner_);
      state.page_lanes.lifecycle_owner_registered = true;
    }
    dispatcher_.begin(state);
  }
  void handle_shell_message(ShellState& state, ShellMessage message) override {
    model_.bind_favicon_state(state);
    dispatcher_.handle_shell_message(state, std::move(message));
  }
  bool stop_agent_contexts(ShellState& state, platform::Clock::time_point deadline) override {
    return dispatcher_.stop_agent_contexts(state, deadline);
  }
  bool stop_content_policy_compiler(ShellState& state, platform::Clock::time_point deadline) override {
    return dispatcher_.stop_content_policy_compiler(state, deadline);
  }
  bool clean_up_native_engine(ShellState& state, platform::Clock::time_point deadline) override {
    return dispatcher_.clean_up_native_engine(state, deadline);
  }

 private:
  BrowserShellModel model_;
  BrowserShellLaterParts later_;
  ShellDispatcher dispatcher_;
  std::shared_ptr<WorkToolsClosing> work_tools_;
  std::unique_ptr<AgentBrowserResources> work_resources_;
  std::shared_ptr<AgentLifecycleOwner> lifecycle_owner_;
};

}  // namespace browser_shell
}  // namespace

std::shared_ptr<ShellDispatch> make_browser_shell_dispatch(std::unique_ptr<ExternalLinkOpener> links,
                                                           std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots,
                                                           std::shared_ptr<WorkToolsClosing> work_tools,
                                                           std::unique_ptr<AgentBrowserResources> work_resources,
                                                           std::shared_ptr<AgentLifecycleOwner> lifecycle_owner) {
  return std::make_shared<browser_shell::OwningDispatch>(std::move(links), std::move(screenshots),
                                                         std::move(work_tools), std::move(work_resources),
                                                         std::move(lifecycle_owner));
}

}  // namespace nomvel::app
