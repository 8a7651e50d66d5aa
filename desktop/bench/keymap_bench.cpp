// The keyboard-shortcuts page's rows and the engine's shortcut policy, each rebuilt from the whole command table on
// every change, with as many overrides as a stored keymap may bring.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/core/windows.hpp"
#include "nomvel/desktop/keymap.hpp"

namespace keymap_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// 64 overrides over the rebindable commands: every other one unbound, the rest on a function key with modifiers
// (some parse and stand, the ones past F12 are ignored as the rows are built).
Keymap full_keymap() {
  core::KeymapOverrides overrides;
  int n = 0;
  for (const core::KeyboardCommand& row : core::keyboard_command_table()) {
    if (!core::is_rebindable_command(row) || overrides.size() >= kMaxStoredKeymapOverrides) continue;
    overrides.emplace(std::string(row.id), n % 2 == 0 ? std::string() : "Ctrl+Alt+F" + std::to_string(n % 24 + 1));
    ++n;
  }
  return Keymap(std::move(overrides));
}

void BM_KeymapEntries(benchmark::State& state) {
  const Keymap keymap = full_keymap();
  for (auto _ : state) benchmark::DoNotOptimize(keymap_entries(keymap));
}
BENCHMARK(BM_KeymapEntries);

void BM_ActiveBindings(benchmark::State& state) {
  Keymap keymap = full_keymap();
  static_cast<void>(keymap.set_work_pane_open(true));
  for (auto _ : state) benchmark::DoNotOptimize(shortcut_policy_of(keymap));
}
BENCHMARK(BM_ActiveBindings);

}  // namespace keymap_bench
