#pragma once
// The full tables the shell benchmarks run over: 1,024 tabs in 8 spaces of one profile, each space shown by a window
// of its own with its first tab active, 64 tabs live (every 16th), window 1 focused.

#include <cstdint>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::bench_tables {

inline constexpr std::uint64_t kSpaces = 8;
inline constexpr std::uint64_t kTabsPerSpace = 128;
inline constexpr std::uint64_t kLiveEvery = 16;
inline const core::ids::ProfileId kProfile(core::Ulid{1, 1});

inline core::ids::ItemId tab_id(std::uint64_t space, std::uint64_t tab) {
  return core::ids::ItemId(core::Ulid{7, space * kTabsPerSpace + tab});
}

inline void fill(app::ShellState& state) {
  static_cast<void>(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfile, "A"}));
  const auto page = *url::parse("https://site.test/page");
  for (std::uint64_t s = 0; s < kSpaces; ++s) {
    const core::ids::SpaceId space(core::Ulid{2, s});
    static_cast<void>(core::space_list_insert(state.tables.spaces, core::Space{space, kProfile, "S", {}}));
    for (std::uint64_t t = 0; t < kTabsPerSpace; ++t) {
      core::Tab tab;
      tab.view_open = t % kLiveEvery == 0;
      tab.url = page;
      static_cast<void>(core::items_insert(
          state.tables.items,
          core::Item{tab_id(s, t), std::nullopt, core::ItemPlacement::in_space(space, core::ItemSection::Today), tab}));
    }
    auto& window = state.tables.windows.records[s + 1];
    window.profile = kProfile;
    window.active_space = space;
    window.active_item = tab_id(s, 0);
    window.number = s + 1;
    state.tables.windows.order.push_back(s + 1);
  }
  state.tables.focused_window = 1;
}

}  // namespace nomvel::bench_tables
