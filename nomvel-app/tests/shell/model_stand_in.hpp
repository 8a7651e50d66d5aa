/*
 * Answers the shell's model calls in two ways: some methods edit the ShellState tables or the
 * facts held here, the others only append their argument to a vector or raise a counter. A test
 * sets the answers first (`commit_flags`, `tool`, `search_key`, `private_facts`, `busy`), runs
 * shell code against the model and then reads the records. View starts pass through the ordinary
 * commit, so they count as commits too. Opening and closing tabs is left to the base or to a
 * derived class, and `ModelStandIn` supplies both on the plain `ShellModel`.
 */
#pragma once
// A model that applies every change to the shell's own tables and records what the neighbouring shell areas were
// asked: the stand-in for the shell's model operations in the rule tests. `ModelStandInOver` stands in for the
// operations that the base leaves open, so that a test of the production tab model fills in only the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app::test_support {

// `Base` has to declare `open_new_tab_item` and `close_shell_tab`, since methods here call them;
// the `this->` in those calls delays the lookup until `Base` is known.
template <class Base>
struct ModelStandInOver : Base {
  using Base::Base;
  // Needs a focused window, as the optional is dereferenced unchecked. The result refers into the
  // tables, so writing through it changes the state.
  ShellWindowRecord& window(ShellState& state) { return state.tables.windows.records.at(*state.tables.focused_window); }
  // An item fits when it exists, lies in the focused window's active space and resolves to that
  // window's profile. Without a focused window nothing fits.
  bool item_fits_scope(const ShellState& state, ItemId item) override {
    const core::Item* found = core::items_get(state.tables.items, item);
    if (!state.tables.focused_window) return false;
    const auto& w = state.tables.windows.records.at(*state.tables.focused_window);
    return found != nullptr && found->placement.space() == w.active_space && item_profile(state.tables, item) == w.profile;
  }
  std::uint8_t commit_shell_changes(ShellState& state) override {
    ++commits;
    committed_in.push_back(state.tables.focused_window);
    return commit_flags;
  }
  // The tabs whose view a commit was asked to start.
  std::uint8_t commit_view_start(ShellState& state, const core::CreateViewRequest& request) override {
    // One view start leaves three traces: an entry here, one more in `commits` and one in
    // `committed_in`.
    view_starts.push_back(request.item);
    return commit_shell_changes(state);
  }
  // The neighbour's id is ignored, so the new tab goes wherever `open_new_tab_item` puts it. A
  // failed open is passed on as nullopt and no URL is set.
  std::optional<ItemId> open_item_beside(ShellState& state, ItemId, const url::Url& url) override {
    auto id = this->open_new_tab_item(state, true);
    if (id) static_cast<void>(core::items_set_url(state.tables.items, *id, url));
    return id;
  }
  void split_with(ShellState&, ItemId active, ItemId other) override { splits.emplace_back(active, other); }
  void touch_tab(ShellState&, ItemId item) override { touched.push_back(item); }

  ToolViewFacts tool_view(const ShellState&) override { return tool; }
  OperationAnswer park_and_return_to_browsing(ShellState&, ParkedTabCommand command) override {
    // The command is only kept for the test to inspect; nothing here runs it later, although the
    // answer is `Deferred`.
    parked.push_back(std::move(command));
    return {ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending};
  }
  void clear_tool_view(ShellState&) override {
    // Only `shown` changes; the other tool facts stay as the test set them, and the call counts
    // even when the view was already hidden.
    tool.shown = false;
    ++tool_views_cleared;
  }
  void dismiss_permission_prompt(ShellState&, ItemId item) override { prompts_dismissed.push_back(item); }
  void recheck_permission_prompt(ShellState&) override { ++prompt_rechecks; }
  std::optional<std::string> search_session_key(const ShellState&) override { return search_key; }
  void end_newtab_search(ShellState&) override {
    search_key.reset();
    ++searches_ended;
  }
  PrivateWindowFacts private_window(const ShellState&) override { return private_facts; }
  OperationAnswer open_private_window(ShellState&) override {
    private_facts.exists = true;
    // With `private_window_opens` set to false the window exists but is not shown, which lets a
    // test play an opening that has not come up.
    private_facts.shown = private_window_opens;
    return {ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending};
  }
  void show_regular_window(ShellState&) override {
    private_facts.shown = false;
    ++regular_window_shown;
  }
  // Records into the same `activated` list as `ModelStandIn::activate_item`, so a space switch and
  // a plain activation look alike there.
  void switch_window_space(ShellState& state, core::ids::SpaceId space, ItemId item) override {
    window(state).active_space = space;
    window(state).active_item = item;
    activated.push_back(item);
  }
  // On `ModelStandIn` a blank tab therefore leaves the item table and appears in `closed` like any
  // other tab.
  std::uint8_t close_blank_tab(ShellState& state, ItemId item) override { return this->close_shell_tab(state, item); }
  void post_tab_restored(ShellState&, ItemId item) override { restored.push_back(item); }
  OperationAnswer detach_tab(ShellState&, ItemId item, bool video_window) override {
    detached.emplace_back(item, video_window);
    return {};
  }
  OperationAnswer bookmark_page(ShellState&, ItemId item) override {
    bookmarked.push_back(item);
    return {};
  }
  // An empty `busy` equals no item, so by default no view is busy; at most one can be at a time.
  bool view_busy(const ShellState&, ItemId item) override { return busy == item; }
  void reconcile_views(ShellState&) override { ++reconciles; }

  std::uint8_t commit_flags = 0;
  int commits = 0;
  std::vector<std::optional<std::uint64_t>> committed_in;  // the focused window of each commit
  std::vector<ItemId> view_starts;
  std::uint64_t next_id = 100;
  std::vector<ItemId> activated, closed, opened, touched, prompts_dismissed, restored, bookmarked;
  std::vector<std::pair<ItemId, ItemId>> splits;
  std::vector<std::pair<ItemId, bool>> detached;
  ToolViewFacts tool;
  std::vector<ParkedTabCommand> parked;
  int tool_views_cleared = 0;
  int prompt_rechecks = 0;
  std::optional<std::string> search_key;
  int searches_ended = 0;
  PrivateWindowFacts private_facts;
  bool private_window_opens = true;
  int regular_window_shown = 0;
  std::optional<ItemId> busy;
  int reconciles = 0;
};

struct ModelStandIn : ModelStandInOver<ShellModel> {
  void activate_item(ShellState& state, ItemId item) override {
    window(state).active_item = item;
    activated.push_back(item);
  }
  std::uint8_t close_shell_tab(ShellState& state, ItemId item) override {
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item}));
    // Closing the active tab leaves the window with no active item; no successor is picked here.
    if (window(state).active_item == item) window(state).active_item.reset();
    closed.push_back(item);
    return commit_flags;
  }
  // Ids count up from `next_id`: the first tab gets 100, the second 101. A refused insert still
  // uses up its number but is not added to `opened`. The new tab is not made active.
  std::optional<ItemId> open_new_tab_item(ShellState& state, bool) override {
    const ItemId id = item_id(next_id++);
    if (!core::items_insert_tab(state.tables.items, id,
                                core::ItemPlacement::in_space(window(state).active_space, core::ItemSection::Today))) {
      return std::nullopt;
    }
    opened.push_back(id);
    return id;
  }
};

}  // namespace nomvel::app::test_support
