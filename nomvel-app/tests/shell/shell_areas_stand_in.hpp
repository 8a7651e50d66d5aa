/*
 * Implements seven shell hook interfaces on one object, so shell code under test calls back into
 * plain containers and flags. Fields the test sets beforehand steer the answers, such as
 * `layout_ok`, `commit_flags` or `runtime_limit`, while lists and counters keep what was asked, in
 * call order. A few hooks also write to the `ShellState` tables, because the calling code reads
 * the new tab, active item or active space back from there. `TabViewSink` covers the other
 * direction: it copies what the shell emits, so a test can compare it after the call has returned.
 */
#pragma once
// The dispatcher's side of the view lifecycle, the presentation barrier, the view failure recovery, the tool views
// and the command ids: view creation opens the view in the items table, commits and activations apply to the
// focused window, and everything else is recorded for the test to read.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"

namespace nomvel::app::test_support {

// As constructed it is permissive: layouts succeed, content policies are admitted, up to 64
// profile runtimes fit, and nothing counts as blocked, pending or being deleted. A test changes
// just the field whose refusal it wants to see.
struct ShellAreasStandIn : ShellViewHooks, ToolViewHooks, CommandIdHooks, ProfileHooks, TabWindowHooks,
                            ShellSettingHooks, ExtensionRuntimeHooks {
  // ---- extension runtimes: surfaces never wait (a profile being deleted is the profiles' own answer below) ----
  bool sync_extension_surfaces(ShellState&) override { return false; }
  void announce_extension_actions(ShellState&, core::ids::ProfileId) override {}

  // ---- views ----
  FaviconCache& favicon_cache() override { return cache; }
  bool keep_awake(const ShellState&, core::ids::ItemId item) override { return awake.contains(item); }
  std::optional<core::ids::ItemId> shown_work_pane_item(const ShellState&) override { return work_pane_shown; }
  void sync_work_pane(ShellState&) override {}
  void create_shell_view(ShellState& state, const core::CreateViewRequest& request) override {
    // Noted before the lookup, so a request for an item missing from the table still shows in
    // `created` while the tables stay as they were.
    created.push_back(request.item);
    // The lookup yields a pointer to const; the cast lets the new view be written into the table's
    // own item instead of a copy.
    auto* item = const_cast<core::Item*>(core::items_get(state.tables.items, request.item));
    if (item == nullptr) return;
    // The requested item has to be a tab: for another kind `std::get` throws
    // `std::bad_variant_access`.
    auto& tab = std::get<core::Tab>(item->kind);
    tab.view_open = true;
    tab.url = request.url;
    // Comes last, so the tab already has its open view and its address when the creation is noted.
    note_view_created(state, request.item);
  }
  void drop_blocker_bookkeeping(ShellState&, core::ids::ItemId item) override { blocker_dropped.push_back(item); }
  // The call is recorded even when no window has the focus; then no active item changes. A focused
  // window must have a record, since `at` throws otherwise.
  void activate_item(ShellState& state, core::ids::ItemId item) override {
    activated.push_back(item);
    if (state.tables.focused_window) state.tables.windows.records.at(*state.tables.focused_window).active_item = item;
  }
  // Opens the views in list order through `create_shell_view`, so they also appear in `created`.
  // The counter counts commits, not views: one commit with three views raises `commits` by 1 and
  // `created` by 3. The returned flags are the test's, whatever was opened.
  std::uint8_t commit_shell_changes(ShellState& state, const std::vector<core::CreateViewRequest>& views) override {
    ++commits;
    for (const auto& view : views) create_shell_view(state, view);
    return commit_flags;
  }
  // The request is kept but not carried out: the tab's address in the tables stays the same.
  std::uint8_t commit_navigation(ShellState&, const core::NavigateRequest& request) override {
    navigations.push_back(request);
    return commit_flags;
  }
  std::optional<std::string> take_https_fallback(ShellState&, core::ids::ItemId item) override {
    // A fallback is handed out once: the exchange empties the field, so a second call for the same
    // item gets none. A call for another item leaves it in place. The text is copied into the
    // result before the temporary pair ends.
    if (https_fallback && https_fallback->first == item) return std::exchange(https_fallback, std::nullopt)->second;
    return std::nullopt;
  }

  // ---- tool views ----
  void replay_parked_command(ShellState& state, const ParkedTabCommand& command) override {
    // Stores the `replaying` flag as it stands during the call, so a test can tell whether the
    // command came while the shell had marked a replay as running.
    replayed.emplace_back(command, state.tool_views.replaying);
  }
  // Answers true once for each time the test sets `work_pane_open`, because asking also clears it.
  bool end_work_pane(ShellState&) override { return std::exchange(work_pane_open, false); }
  bool profile_being_deleted(const ShellState&, core::ids::ProfileId profile) override {
    // `deleting` answers for all profiles at once, `deleting_profiles` for the named ones, so a
    // test can have one profile going while another stays.
    return deleting || deleting_profiles.contains(profile);
  }
  void recheck_permission_prompt(ShellState&) override {}
  bool apply_layout(ShellState&) override {
    // Counted before the answer, so a refused layout counts as well.
    ++layouts;
    return layout_ok;
  }
  void emit_ui_command(ShellState&, std::string_view command) override { ui_commands.emplace_back(command); }

  // ---- command ids ----
  OperationAnswer switch_to_recent_tab(ShellState&, bool forward) override { return record("recent", forward); }
  // Needs a focused window that has a record: the optional is dereferenced without a check and
  // `at` throws for an unknown number. The space itself is not looked up.
  OperationAnswer switch_space(ShellState& state, core::ids::SpaceId space) override {
    spaces_shown.push_back(space);
    state.tables.windows.records.at(*state.tables.focused_window).active_space = space;
    return {};
  }
  OperationAnswer step_profile(ShellState&, bool forward) override { return record("profile", forward); }
  OperationAnswer save_page(ShellState&) override { return record("save"); }
  OperationAnswer view_page_source(ShellState&) override { return record("source"); }
  OperationAnswer autofill_password(ShellState&) override { return record("autofill"); }
  OperationAnswer step_zoom(ShellState&, std::uint8_t step) override { return record("zoom", step); }
  // The zoom call is dropped unanswered, which its caller reads as no answer coming.
  void answer_zoom_call(ShellState&, core::ids::ProfileId, ShellMessage&) override { record("zoom_call"); }
  OperationAnswer open_new_window(ShellState&) override { return record("window"); }
  OperationAnswer show_private_window(ShellState&) override { return record("show_private"); }
  std::uint8_t close_private_window(ShellState&) override {
    // `record` returns an `OperationAnswer`, which does not fit this hook's return type, so it is
    // dropped and the hook gives its own value.
    static_cast<void>(record("close_private"));
    return 0;
  }
  OperationAnswer end_transient_tab(ShellState&) override { return record("end_transient"); }
  OperationAnswer apply_shell_setting(ShellState&, std::string_view key, std::string_view value) override {
    // Builds owned strings from both views, so the entry stays readable after the caller's text is
    // gone.
    settings_written.emplace_back(key, value);
    return {};
  }
  OperationAnswer apply_work_screenshots_change(ShellState&,
                                                const work_page::WorkScreenshotsChange& change) override {
    screenshot_changes.push_back(change);
    return {};
  }
  bool blocked_during_window_transition(const ShellState&, const ShellMessage& message) override {
    // Decided by the message's kind alone; the state of the window plays no part. A test lists the
    // kinds it wants held back.
    return blocked_kinds.contains(message.kind());
  }
  OperationAnswer run_message(ShellState&, ShellMessage& message) override {
    // Just the kind is noted. The message arrives by reference and its contents are left with the
    // caller.
    ran_kinds.push_back(message.kind());
    return {};
  }

  // ---- tab and video windows, recent tabs, history ----
  void bind_favicon_surface(ShellState&, ipc::IconSurface, core::ids::ProfileId profile) override {
    panel_profiles.push_back(profile);
  }
  void cancel_prompt_of_item(ShellState&, core::ids::ItemId item) override { prompts_cancelled.push_back(item); }
  // A live http(s) page unless the test says otherwise.
  bool item_is_settled_web_page(const ShellState& state, core::ids::ItemId item) override {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    // The tests run left to right, so an unknown item, a closed view or a tab without an address
    // answers false before the scheme is read. `unsettled_pages` can turn a yes into a no, never
    // the reverse.
    return tab != nullptr && tab->view_open && tab->url &&
           (tab->url->scheme() == "http" || tab->url->scheme() == "https") && !unsettled_pages.contains(item);
  }
  bool view_record_pending(const ShellState&, core::ids::ItemId item) override { return pending_views.contains(item); }
  // The first other tab of the window's space that no other window holds.
  void activate_next_item(ShellState& state, std::uint64_t window, core::ids::ItemId leaving) override {
    // Writes the choice straight into the window's record without going through `activate_item`,
    // so `activated` does not list it. The window must have a record.
    state.tables.windows.records.at(window).active_item = next_tab_of_window(state, window, leaving);
  }
  void lay_out_window(ShellState&, std::uint64_t window) override { laid_out.push_back(window); }
  // Shares `layout_ok` with `apply_layout`, so one field refuses both the question and the layout
  // itself.
  bool window_can_be_laid_out(const ShellState&, std::uint64_t) override { return layout_ok; }
  std::uint8_t close_window_private_session(ShellState&, std::uint64_t window) override {
    private_sessions_closed.push_back(window);
    return 0;
  }
  void drop_item_side_state(ShellState&, core::ids::ItemId item) override { side_state_dropped.push_back(item); }
  OperationAnswer bring_item_forward(ShellState&, core::ids::ItemId item) override {
    brought_forward.push_back(item);
    return {};
  }
  OperationAnswer set_tab_muted(ShellState&, core::ids::ItemId item, bool muted) override {
    muted_tabs.emplace_back(item, muted);
    return {};
  }
  void project_tab_metadata(ShellState&, core::ids::ItemId item) override { metadata_projected.push_back(item); }
  const core::MediaState* media_state(const ShellState&, core::ids::ItemId item) override {
    // The pointer leads into the `media` map, not to a copy. Map entries keep their place, so it
    // holds until that item's entry is erased; an item without an entry gives null.
    const auto found = media.find(item);
    return found == media.end() ? nullptr : &found->second;
  }
  void signal_tool_view(ShellState&) override { ++tool_view_signals; }

  // ---- profiles ----
  bool register_profile_runtime(ShellState&, core::ids::ProfileId profile) override {
    // Refuses both a full set and a profile already present, and leaves the set unchanged in
    // either case. With `runtime_limit` at 1 the first profile is taken and a second refused,
    // until `unregister_profile_runtime` makes room again.
    if (runtimes.size() >= runtime_limit || runtimes.contains(profile)) return false;
    runtimes.insert(profile);
    return true;
  }
  void unregister_profile_runtime(ShellState&, core::ids::ProfileId profile) override { runtimes.erase(profile); }
  void resync_profile_runtimes(ShellState&) override { ++runtime_resyncs; }
  bool apply_profile_content_policy(ShellState&, core::ids::ProfileId profile) override {
    // Recorded before the verdict, so a policy that `policy_admitted` refuses is listed too.
    policies_applied.push_back(profile);
    return policy_admitted;
  }
  PrivateScopeFacts private_scope(const ShellState&) override { return private_facts; }
  bool set_aside_private_scope(ShellState&) override {
    // Clears the `shown` fact alone. A later `private_scope` then answers not shown, with the
    // other facts as the test set them.
    private_facts.shown = false;
    ++private_set_asides;
    return true;
  }
  void hide_item_view(ShellState&, core::ids::ItemId item) override { hidden.push_back(item); }
  std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state) override {
    // Opened tabs are numbered 500, 501 and so on, with the same first half 7 that `item_id` in
    // the shell fixture uses, so `item_id(500)` names the first one. Tabs a test adds itself
    // should keep clear of these numbers. The counter moves on even when the insert below fails.
    const core::ids::ItemId id(core::Ulid{7, next_tab++});
    // The new tab goes to the space this window shows, so a focused window with a record is
    // needed.
    const auto& window = state.tables.windows.records.at(*state.tables.focused_window);
    if (!core::items_insert_tab(state.tables.items, id,
                                core::ItemPlacement::in_space(window.active_space, core::ItemSection::Today))) {
      // The table refused the insert; the caller gets no item and `opened` stays as it was.
      return std::nullopt;
    }
    opened.push_back(id);
    return id;
  }
  void refresh_scope_favicons(ShellState&, core::ids::ProfileId, core::ids::SpaceId,
                              std::optional<core::ids::ItemId>) override {
    ++favicon_refreshes;
  }

  // ---- settings ----
  work_page::WorkScreenshotsSwitch& screenshots_switch() override { return screenshots; }
  // These effects go to the same `calls` list as the commands, so a test can check their order
  // among each other and relative to the commands.
  void stop_time_tracking(ShellState&) override { static_cast<void>(record("stop_time")); }
  void reevaluate_focus_blocking(ShellState&) override { static_cast<void>(record("focus_blocking")); }
  void stop_focus_session(ShellState&) override { static_cast<void>(record("stop_focus")); }
  void run_lifecycle_step(ShellState&) override { static_cast<void>(record("lifecycle_step")); }
  void apply_tab_zoom(ShellState&) override { static_cast<void>(record("tab_zoom")); }
  void return_to_browsing(ShellState&) override { static_cast<void>(record("return")); }

  // Gives back an empty answer, so a hook can return the result directly. Arguments become an int:
  // `switch_to_recent_tab` with forward true is kept as {"recent", 1}, `step_zoom` with step 2 as
  // {"zoom", 2}. A call without an argument is kept with 0, the same number as a false direction.
  OperationAnswer record(std::string call, int arg = 0) {
    calls.emplace_back(std::move(call), arg);
    return {};
  }

  RecordingFaviconCache cache;
  work_page::WorkScreenshotsSwitch screenshots;
  std::set<core::ids::ItemId> awake;
  std::optional<core::ids::ItemId> work_pane_shown;
  bool work_pane_open = false;
  // `created` holds the views opened directly as well as those opened through a commit.
  std::vector<core::ids::ItemId> created, blocker_dropped, activated;
  int commits = 0;
  std::vector<core::NavigateRequest> navigations;
  // Returned by both `commit_shell_changes` and `commit_navigation`.
  std::uint8_t commit_flags = 0;
  std::optional<std::pair<core::ids::ItemId, std::string>> https_fallback;
  std::vector<std::pair<ParkedTabCommand, bool>> replayed;
  bool deleting = false;
  int layouts = 0;
  bool layout_ok = true;
  std::vector<std::string> ui_commands;
  std::vector<core::ids::SpaceId> spaces_shown;
  std::vector<std::pair<std::string, std::string>> settings_written;
  std::vector<work_page::WorkScreenshotsChange> screenshot_changes;
  std::set<std::uint8_t> blocked_kinds;
  std::vector<std::uint8_t> ran_kinds;
  std::vector<std::pair<std::string, int>> calls;
  std::vector<core::ids::ProfileId> panel_profiles;
  std::set<core::ids::ItemId> unsettled_pages, pending_views;
  std::vector<core::ids::ItemId> prompts_cancelled, side_state_dropped, brought_forward, metadata_projected;
  std::vector<std::uint64_t> laid_out;
  std::vector<std::uint64_t> private_sessions_closed;
  std::vector<std::pair<core::ids::ItemId, bool>> muted_tabs;
  std::map<core::ids::ItemId, core::MediaState> media;
  int tool_view_signals = 0;
  std::set<core::ids::ProfileId> deleting_profiles;
  std::set<core::ids::ProfileId> runtimes;
  // Compared with the number of registered runtimes; 0 refuses each registration.
  std::size_t runtime_limit = 64;
  int runtime_resyncs = 0;
  std::vector<core::ids::ProfileId> policies_applied;
  bool policy_admitted = true;
  PrivateScopeFacts private_facts;
  int private_set_asides = 0;
  std::vector<core::ids::ItemId> hidden, opened;
  std::uint64_t next_tab = 500;
  int favicon_refreshes = 0;
};

// Records the tab projections, profile lists, find results, switcher states, video window states and operation
// answers the shell emits.
struct TabViewSink : ShellEventSink {
  // The leading number is dropped here and in most of the other overrides, so a test with several
  // windows can't tell from these lists which one an entry was for.
  void tab_view(std::uint64_t, const TabView& view) override { tabs.push_back(view); }
  void profiles(std::uint64_t, const ipc::ProfilesView& view, std::optional<std::uint8_t>) override { profile_views.push_back(view); }
  void find_result(std::uint64_t, const ipc::FindResultView& result) override { finds.push_back(result); }
  void extension_action_failed(std::uint64_t, const ipc::ExtensionActionFailedView& view) override {
    action_failures.push_back(view);
  }
  void extension_actions(std::uint64_t, const ipc::ExtensionActionsView& view) override { actions_shown.push_back(view); }
  void extension_action_shortcut(std::uint64_t, const ipc::ExtensionActionShortcutView& view) override {
    shortcuts.push_back(view);
  }
  void tab_switcher(std::uint64_t, std::uint64_t session_id, const ipc::TabSwitcherState* state) override {
    // A null state is kept as an empty optional next to its session id, so the end of a session is
    // an entry of its own. A given state is copied, so it does not depend on the caller's object.
    switchers.emplace_back(session_id, state ? std::optional(*state) : std::nullopt);
  }
  void video_window(std::uint64_t, const VideoWindowProjection& projection) override {
    video_windows.push_back(projection);
  }
  void operation_processed(std::uint64_t, const ipc::OperationDisposition& disposition) override {
    operations.push_back(disposition);
  }
  void preference(std::uint64_t, std::string_view text) override { preference_texts.emplace_back(text); }
  void recently_closed(std::uint64_t, const std::vector<core::BoundedClosedTab>& list) override {
    closed_menus.push_back(list);
  }
  void media_player(std::uint64_t, const ipc::MediaPlayerView* player) override {
    players.push_back(player ? std::optional(*player) : std::nullopt);
  }
  void runtime_status(std::uint64_t, const RuntimeStatus& status) override { statuses.push_back(status); }
  void layout(std::uint64_t, const ipc::LayoutState& state) override { layouts.push_back(state); }
  void items_state(std::uint64_t, const ItemsState& state) override { sidebars.push_back(state); }
  // Keeps the window next to the direction, unlike `work_presentation` below, which keeps the flag
  // alone.
  void page_fullscreen(Window window, bool enter) override { page_fullscreens.emplace_back(window, enter); }
  void work_presentation(Window, bool shown) override { work_presentations.push_back(shown); }
  std::vector<std::pair<std::uint64_t, bool>> page_fullscreens;
  std::vector<bool> work_presentations;
  std::vector<RuntimeStatus> statuses;
  std::vector<ipc::LayoutState> layouts;
  std::vector<ItemsState> sidebars;
  std::vector<TabView> tabs;
  std::vector<std::vector<core::BoundedClosedTab>> closed_menus;
  std::vector<std::string> preference_texts;
  // Each emitted player; none when the player was hidden.
  std::vector<std::optional<ipc::MediaPlayerView>> players;
  std::vector<ipc::ProfilesView> profile_views;
  std::vector<ipc::FindResultView> finds;
  std::vector<ipc::ExtensionActionFailedView> action_failures;
  std::vector<ipc::ExtensionActionsView> actions_shown;
  std::vector<ipc::ExtensionActionShortcutView> shortcuts;
  // A switcher's end carries no state.
  std::vector<std::pair<std::uint64_t, std::optional<ipc::TabSwitcherState>>> switchers;
  std::vector<VideoWindowProjection> video_windows;
  std::vector<ipc::OperationDisposition> operations;
};

}  // namespace nomvel::app::test_support
