// Messages through the shell's entry over full tables: 1,024 tabs in 8 spaces shown by 8 windows. Each message
// refreshes the item-to-window index and syncs the focused context before and after its handler, then runs the
// post-message steps. The mix moves between the windows: a window-scoped message to each window in turn, a timer
// message naming a tab of another window, and a wake-up.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../tests/shell/engine_owners_stand_in.hpp"
#include "../tests/shell/page_requests_stand_in.hpp"
#include "../tests/shell/tab_lifecycle_stand_in.hpp"
#include "../tests/shell/shell_areas_stand_in.hpp"
#include "bench_tables.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/essentials.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tabs.hpp"

namespace dispatch_bench {

using namespace nomvel;
using app::ShellMessage;
using app::ShellState;
using core::ids::ItemId;

struct QuietBlocker : app::BlockerSiteHooks {
  void refresh_blocker_status(ShellState&) override {}
};
struct NoEssentials : app::EssentialSiteHooks {
  bool favicon_known(const ShellState&, core::ids::ProfileId, std::string_view) override { return true; }
  void record_known_favicon(ShellState&, core::ids::ProfileId, std::string_view) override {}
  bool cache_favicon(ShellState&, core::ids::ProfileId, std::string_view, std::span<const std::uint8_t>) override {
    return true;
  }
  void drop_item_side_state(ShellState&, ItemId) override {}
  std::uint8_t commit_shell_changes(ShellState&) override { return 0; }
};
struct NoSplits : app::SplitViewHooks {
  std::uint8_t wake_item_view(ShellState&, ItemId) override { return 0; }
};

ShellMessage chrome_shown(bool shown) {
  ShellMessage message(app::shell_kind::kChromeShown);
  message.set_byte(1, shown ? 1 : 0);
  return message;
}

void BM_ShellMessages(benchmark::State& bench) {
  ShellState state;
  bench_tables::fill(state);
  // Every tab belongs to the window that shows its space.
  for (std::uint64_t s = 0; s < bench_tables::kSpaces; ++s) {
    for (std::uint64_t t = 0; t < bench_tables::kTabsPerSpace; ++t) {
      state.tab_windows.item_windows[bench_tables::tab_id(s, t)] = s + 1;
    }
  }
  bench_tables::IdleModel model;
  app::test_support::ShellAreasStandIn hooks;
  app::test_support::RecordingEngineOwners owners;
  QuietBlocker blocker;
  NoEssentials essentials;
  NoSplits splits;
  app::test_support::PageRequestsStandIn page_requests;
  app::test_support::TabLifecycleStandIn lifecycle;
  app::ShellLaterParts later;
  app::ShellDispatcher dispatcher{app::ShellAreas{model, hooks, hooks, hooks, hooks, owners, blocker, hooks, essentials, splits, page_requests, lifecycle, hooks, hooks, later}};

  std::uint64_t round = 0;
  std::int64_t messages = 0;
  for (auto _ : bench) {
    const std::uint64_t window = round % bench_tables::kSpaces + 1;
    const std::uint64_t other = (round + 3) % bench_tables::kSpaces;
    dispatcher.handle_shell_message(state, ShellMessage::envelope(window, chrome_shown(round % 2 == 0)));
    dispatcher.handle_shell_message(
        state, app::item_command_message(app::kSleepPrepareExpiredKind, bench_tables::tab_id(other, round % 128)));
    dispatcher.handle_shell_message(state, ShellMessage(app::shell_kind::kWakeUp));
    messages += 3;
    ++round;
  }
  bench.SetItemsProcessed(messages);
}

BENCHMARK(BM_ShellMessages)->Unit(benchmark::kMicrosecond);

}  // namespace dispatch_bench
