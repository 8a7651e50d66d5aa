/*
 * Builds one fixed set of shell tables and a model that does nothing, so that benchmarks measure
 * the shell's own passes over a known load. fill writes the profile, then each space with its tabs
 * and window, and tab_id lets a benchmark name any of those tabs again without a lookup. IdleModel
 * then stands in for the operations a pass may call.
 */
#pragma once
// The full tables the shell benchmarks run over: 1,024 tabs in 8 spaces of one profile, each space shown by a window
// of its own with its first tab active, 64 tabs live (every 16th), window 1 focused.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::bench_tables {

inline constexpr std::uint64_t kSpaces = 8;
inline constexpr std::uint64_t kTabsPerSpace = 128;
// Gives 128 / 16 = 8 live tabs in each space.
inline constexpr std::uint64_t kLiveEvery = 16;
inline const core::ids::ProfileId kProfile(core::Ulid{1, 1});

// Numbers the tabs in one run across the spaces: space 3, tab 5 is 3 * 128 + 5 = 389. The ids are
// distinct only while tab stays below kTabsPerSpace; tab 128 of space 0 would be tab 0 of space 1.
inline core::ids::ItemId tab_id(std::uint64_t space, std::uint64_t tab) {
  return core::ids::ItemId(core::Ulid{7, space * kTabsPerSpace + tab});
}

// Expects tables that are still empty. The results of the inserts are dropped, so a refused insert
// would leave a smaller table without a word.
inline void fill(app::ShellState& state) {
  static_cast<void>(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfile, "A"}));
  const auto page = *url::parse("https://site.test/page");
  for (std::uint64_t s = 0; s < kSpaces; ++s) {
    const core::ids::SpaceId space(core::Ulid{2, s});
    static_cast<void>(core::space_list_insert(state.tables.spaces, core::Space{space, kProfile, "S", {}}));
    for (std::uint64_t t = 0; t < kTabsPerSpace; ++t) {
      core::Tab tab;
      // True for t = 0, 16, ... 112, so the first tab, which becomes the window's active item, is
      // among the live ones.
      tab.view_open = t % kLiveEvery == 0;
      tab.url = page;
      static_cast<void>(core::items_insert(
          state.tables.items,
          core::Item{tab_id(s, t), std::nullopt, core::ItemPlacement::in_space(space, core::ItemSection::Today), tab}));
    }
    // Window ids start at 1 while spaces start at 0, so space s is shown by window s + 1.
    // Benchmarks that work out a window from a space rely on this offset.
    auto& window = state.tables.windows.records[s + 1];
    window.profile = kProfile;
    window.active_space = space;
    window.active_item = tab_id(s, 0);
    window.number = s + 1;
    state.tables.windows.order.push_back(s + 1);
  }
  // Window 1 is the one that shows space 0.
  state.tables.focused_window = 1;
}

// A model whose operations change nothing; a benchmark overrides those its pass reaches.
struct IdleModel : app::ShellModel {
  bool item_fits_scope(const app::ShellState&, core::ids::ItemId) override { return false; }
  std::uint8_t commit_shell_changes(app::ShellState&) override { return 0; }
  void activate_item(app::ShellState&, core::ids::ItemId) override {}
  std::uint8_t close_shell_tab(app::ShellState&, core::ids::ItemId) override { return 0; }
  // No item is created, so the caller gets an empty optional and the tables keep their size
  // between passes.
  std::optional<core::ids::ItemId> open_new_tab_item(app::ShellState&, bool) override { return std::nullopt; }
  std::optional<core::ids::ItemId> open_item_beside(app::ShellState&, core::ids::ItemId, const url::Url&) override {
    return std::nullopt;
  }
  void touch_tab(app::ShellState&, core::ids::ItemId) override {}
  void split_with(app::ShellState&, core::ids::ItemId, core::ids::ItemId) override {}
  app::ToolViewFacts tool_view(const app::ShellState&) override { return {}; }
  app::OperationAnswer park_and_return_to_browsing(app::ShellState&, app::ParkedTabCommand) override { return {}; }
  void clear_tool_view(app::ShellState&) override {}
  void dismiss_permission_prompt(app::ShellState&, core::ids::ItemId) override {}
  void recheck_permission_prompt(app::ShellState&) override {}
  std::optional<std::string> search_session_key(const app::ShellState&) override { return std::nullopt; }
  void end_newtab_search(app::ShellState&) override {}
  app::PrivateWindowFacts private_window(const app::ShellState&) override { return {}; }
  app::OperationAnswer open_private_window(app::ShellState&) override { return {}; }
  void show_regular_window(app::ShellState&) override {}
  void switch_window_space(app::ShellState&, core::ids::SpaceId, core::ids::ItemId) override {}
  std::uint8_t close_blank_tab(app::ShellState&, core::ids::ItemId) override { return 0; }
  void post_tab_restored(app::ShellState&, core::ids::ItemId) override {}
  app::OperationAnswer detach_tab(app::ShellState&, core::ids::ItemId, bool) override { return {}; }
  app::OperationAnswer bookmark_page(app::ShellState&, core::ids::ItemId) override { return {}; }
  bool view_busy(const app::ShellState&, core::ids::ItemId) override { return false; }
  void reconcile_views(app::ShellState&) override {}
};

}  // namespace nomvel::bench_tables
