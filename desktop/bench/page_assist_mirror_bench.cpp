// The shell's items projections reaching the page assistant's mirrors at their bounds: 4,096 tabs across 256 Spaces
// of one profile, 16 tabs a Space, every Space projected once per round. The first round fills both mirrors; the
// rounds measured find every tab and Space held, with one tab a Space at a new address, each change forwarded to the
// installed host.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"

namespace page_assist_mirror_bench {

using namespace nomvel;
using namespace nomvel::desktop;

constexpr std::size_t kTabsPerSpace = kMirroredTabLimit / kMirroredSpaceLimit;

// A 26-character identifier text ending in the number.
std::string id_text(char kind, std::size_t n) {
  std::string id = "01J00000000000000000" + std::string(1, kind);
  std::string digits = std::to_string(n);
  id += std::string(26 - id.size() - digits.size(), '0') + digits;
  return id;
}

std::vector<ipc::ItemsState> projections() {
  std::vector<ipc::ItemsState> all;
  for (std::size_t s = 0; s < kMirroredSpaceLimit; ++s) {
    ipc::ItemsState items;
    items.profile = ipc::ProfileView{id_text('P', 1), "Personal", {}};
    items.active_space_id = id_text('S', s);
    for (std::size_t t = 0; t < kTabsPerSpace; ++t) {
      ipc::TabView tab;
      tab.id = id_text('T', s * kTabsPerSpace + t);
      tab.url = "https://site" + std::to_string(t) + ".example/page";
      tab.title = "A page";
      items.tabs.push_back(std::move(tab));
    }
    all.push_back(std::move(items));
  }
  return all;
}

// The host's side of the forwarding: it only counts what it is told.
class CountingListener final : public PageAssistMirrorListener {
 public:
  void forget_tabs(std::span<const std::string> tabs) override { forgotten += tabs.size(); }
  void tabs_changed(std::span<const MirroredTabChange> changes) override { changed += changes.size(); }
  std::uint64_t forgotten = 0;
  std::uint64_t changed = 0;
};

void BM_MirrorItemsUpdate(benchmark::State& state) {
  auto projected = projections();
  auto assist = std::make_shared<PageAssistDesktop>(nullptr, std::span<const std::string_view>{});
  auto listener = std::make_shared<CountingListener>();
  static_cast<void>(assist->install_mirror_listener(listener));
  for (const auto& items : projected) assist->mirror_items_update(1, items);
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (auto& items : projected) {
      items.tabs.front().url = "https://moved.example/" + std::to_string(round);
      assist->mirror_items_update(1, items);
    }
  }
  if (assist->mirror().size() != kMirroredTabLimit) state.SkipWithError("the mirror did not hold every tab");
  if (listener->changed != kMirroredTabLimit + state.iterations() * kMirroredSpaceLimit || listener->forgotten != 0) {
    state.SkipWithError("the host was not told each change once");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMirroredTabLimit));
}
BENCHMARK(BM_MirrorItemsUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace page_assist_mirror_bench
