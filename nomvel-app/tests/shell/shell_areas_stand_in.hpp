#pragma once
// The dispatcher's side of the view lifecycle, the presentation barrier, the view failure recovery, the tool views
// and the command ids: view creation opens the view in the items table, commits and activations apply to the
// focused window, and everything else is recorded for the test to read.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/tab.hpp"
#include "recording_favicon_cache.hpp"

namespace nomvel::app::test_support {

struct ShellAreasStandIn : ShellViewHooks, ToolViewHooks, CommandIdHooks, ProfileHooks, ToolbarActionHooks {
  // ---- views ----
  FaviconCache& favicon_cache() override { return cache; }
  bool keep_awake(const ShellState&, core::ids::ItemId item) override { return awake.contains(item); }
  std::optional<core::ids::ItemId> shown_work_pane_item(const ShellState&) override { return work_pane_shown; }
  void sync_work_pane(ShellState&) override {}
  void create_shell_view(ShellState& state, const core::CreateViewRequest& request) override {
    created.push_back(request.item);
    auto* item = const_cast<core::Item*>(core::items_get(state.tables.items, request.item));
    if (item == nullptr) return;
    auto& tab = std::get<core::Tab>(item->kind);
    tab.view_open = true;
    tab.url = request.url;
    note_view_created(state, request.item);
  }
  void drop_blocker_bookkeeping(ShellState&, core::ids::ItemId item) override { blocker_dropped.push_back(item); }
  void activate_item(ShellState& state, core::ids::ItemId item) override {
    activated.push_back(item);
    if (state.tables.focused_window) state.tables.windows.records.at(*state.tables.focused_window).active_item = item;
  }
  std::uint8_t commit_shell_changes(ShellState& state, const std::vector<core::CreateViewRequest>& views) override {
    ++commits;
    for (const auto& view : views) create_shell_view(state, view);
    return commit_flags;
  }
  std::optional<std::string> take_https_fallback(ShellState&, core::ids::ItemId item) override {
    if (https_fallback && https_fallback->first == item) return std::exchange(https_fallback, std::nullopt)->second;
    return std::nullopt;
  }

  // ---- tool views ----
  void replay_parked_command(ShellState& state, const ParkedTabCommand& command) override {
    replayed.emplace_back(command, state.tool_views.replaying);
  }
  bool end_work_pane(ShellState&) override { return std::exchange(work_pane_open, false); }
  bool profile_being_deleted(const ShellState&, core::ids::ProfileId profile) override {
    return deleting || deleting_profiles.contains(profile);
  }
  void recheck_permission_prompt(ShellState&) override {}
  bool apply_layout(ShellState&) override {
    ++layouts;
    return layout_ok;
  }
  void emit_ui_command(ShellState&, std::string_view command) override { ui_commands.emplace_back(command); }

  // ---- command ids ----
  OperationAnswer switch_to_recent_tab(ShellState&, bool forward) override { return record("recent", forward); }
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
  OperationAnswer open_new_window(ShellState&) override { return record("window"); }
  OperationAnswer show_private_window(ShellState&) override { return record("show_private"); }
  std::uint8_t close_private_window(ShellState&) override {
    static_cast<void>(record("close_private"));
    return 0;
  }
  OperationAnswer end_transient_tab(ShellState&) override { return record("end_transient"); }
  OperationAnswer apply_shell_setting(ShellState&, std::string_view key, std::string_view value) override {
    settings_written.emplace_back(key, value);
    return {};
  }
  bool blocked_during_window_transition(const ShellState&, const ShellMessage& message) override {
    return blocked_kinds.contains(message.kind());
  }
  OperationAnswer run_message(ShellState&, ShellMessage& message) override {
    ran_kinds.push_back(message.kind());
    return {};
  }

  // ---- profiles ----
  bool register_profile_runtime(ShellState&, core::ids::ProfileId profile) override {
    if (runtimes.size() >= runtime_limit || runtimes.contains(profile)) return false;
    runtimes.insert(profile);
    return true;
  }
  void unregister_profile_runtime(ShellState&, core::ids::ProfileId profile) override { runtimes.erase(profile); }
  void resync_profile_runtimes(ShellState&) override { ++runtime_resyncs; }
  bool apply_profile_content_policy(ShellState&, core::ids::ProfileId profile) override {
    policies_applied.push_back(profile);
    return policy_admitted;
  }
  PrivateScopeFacts private_scope(const ShellState&) override { return private_facts; }
  bool set_aside_private_scope(ShellState&) override {
    private_facts.shown = false;
    ++private_set_asides;
    return true;
  }
  void hide_item_view(ShellState&, core::ids::ItemId item) override { hidden.push_back(item); }
  std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state) override {
    const core::ids::ItemId id(core::Ulid{7, next_tab++});
    const auto& window = state.tables.windows.records.at(*state.tables.focused_window);
    if (!core::items_insert_tab(state.tables.items, id,
                                core::ItemPlacement::in_space(window.active_space, core::ItemSection::Today))) {
      return std::nullopt;
    }
    opened.push_back(id);
    return id;
  }
  void refresh_scope_favicons(ShellState&, core::ids::ProfileId, core::ids::SpaceId,
                              std::optional<core::ids::ItemId>) override {
    ++favicon_refreshes;
  }

  // ---- toolbar actions ----
  std::optional<ExtensionRuntimeFacts> extension_runtime(const ShellState&, std::uint64_t runtime_id) override {
    if (runtime_id != runtime.first) return std::nullopt;
    return runtime.second;
  }
  void report_action_failure(ShellState&, std::uint64_t, ActionRejection reason) override {
    action_failures.push_back(reason);
  }

  OperationAnswer record(std::string call, int arg = 0) {
    calls.emplace_back(std::move(call), arg);
    return {};
  }

  RecordingFaviconCache cache;
  std::set<core::ids::ItemId> awake;
  std::optional<core::ids::ItemId> work_pane_shown;
  bool work_pane_open = false;
  std::vector<core::ids::ItemId> created, blocker_dropped, activated;
  int commits = 0;
  std::uint8_t commit_flags = 0;
  std::optional<std::pair<core::ids::ItemId, std::string>> https_fallback;
  std::vector<std::pair<ParkedTabCommand, bool>> replayed;
  bool deleting = false;
  int layouts = 0;
  bool layout_ok = true;
  std::vector<std::string> ui_commands;
  std::vector<core::ids::SpaceId> spaces_shown;
  std::vector<std::pair<std::string, std::string>> settings_written;
  std::set<std::uint8_t> blocked_kinds;
  std::vector<std::uint8_t> ran_kinds;
  std::vector<std::pair<std::string, int>> calls;
  std::set<core::ids::ProfileId> deleting_profiles;
  std::set<core::ids::ProfileId> runtimes;
  std::size_t runtime_limit = 64;
  int runtime_resyncs = 0;
  std::vector<core::ids::ProfileId> policies_applied;
  bool policy_admitted = true;
  PrivateScopeFacts private_facts;
  int private_set_asides = 0;
  std::vector<core::ids::ItemId> hidden, opened;
  std::uint64_t next_tab = 500;
  int favicon_refreshes = 0;
  std::pair<std::uint64_t, ExtensionRuntimeFacts> runtime{1, {true, true, {}, 0}};
  std::vector<ActionRejection> action_failures;
};

// Records the tab projections, profile lists and find results the shell emits.
struct TabViewSink : ShellEventSink {
  void tab_view(const TabView& view) override { tabs.push_back(view); }
  void profiles(const ipc::ProfilesView& view) override { profile_views.push_back(view); }
  void find_result(const ipc::FindResultView& result) override { finds.push_back(result); }
  std::vector<TabView> tabs;
  std::vector<ipc::ProfilesView> profile_views;
  std::vector<ipc::FindResultView> finds;
};

}  // namespace nomvel::app::test_support
