#pragma once
// Small shell tables for the rule tests: two profiles with a space each, live tabs and windows built by number.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"

namespace nomvel::app::test_support {

using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

inline ItemId item_id(std::uint64_t n) { return ItemId(Ulid{7, n}); }
inline const ProfileId kProfileA(Ulid{1, 1});
inline const ProfileId kProfileB(Ulid{1, 2});
inline const SpaceId kSpaceA(Ulid{2, 1});
inline const SpaceId kSpaceB(Ulid{2, 2});

inline std::vector<ItemId> item_ids(std::initializer_list<std::uint64_t> ns) {
  std::vector<ItemId> out;
  for (auto n : ns) out.push_back(item_id(n));
  return out;
}

inline MonotonicInstant at(std::chrono::nanoseconds since) { return MonotonicInstant{} + since; }

struct ShellTablesFixture {
  ShellTablesFixture() {
    EXPECT_TRUE(core::space_list_insert(shell.spaces, core::Space{kSpaceA, kProfileA, "A", {}}));
    EXPECT_TRUE(core::space_list_insert(shell.spaces, core::Space{kSpaceB, kProfileB, "B", {}}));
  }

  // A tab in the space; `live` gives it an open view.
  void add_tab(std::uint64_t n, SpaceId space = kSpaceA, bool live = true) {
    core::Tab tab;
    tab.view_open = live;
    EXPECT_TRUE(core::items_insert(
        shell.items, core::Item{item_id(n), std::nullopt,
                                core::ItemPlacement::in_space(space, core::ItemSection::Today), std::move(tab)}));
  }

  // A page record with an update serial.
  void add_page(std::uint64_t n, std::uint64_t serial) { shell.pages[item_id(n)].update_serial = serial; }

  ShellWindowRecord& add_window(std::uint64_t number, ProfileId profile = kProfileA,
                                std::optional<std::uint64_t> active = std::nullopt) {
    shell.windows.order.push_back(number);
    auto& w = shell.windows.records[number];
    w.profile = profile;
    w.active_space = profile == kProfileA ? kSpaceA : kSpaceB;
    if (active) w.active_item = item_id(*active);
    w.number = number;
    return w;
  }

  ShellTables shell;
};

}  // namespace nomvel::app::test_support
