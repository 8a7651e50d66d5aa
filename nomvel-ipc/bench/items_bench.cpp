// Writing the focused window's items snapshot, which the shell replaces whole on every change: 1,000 tab nodes
// (some inside folders) with their tab views, into a reused buffer; and 500 tabs with one tab view after them into a
// fresh buffer that starts with room for 128 bytes, counting the heap allocations of each write.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"

// Every heap allocation of the process is counted, so a benchmark can report allocations per write. GCC takes the
// replaced operators' malloc and free for a mismatched pair once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace items_bench {
std::atomic<std::size_t> g_allocations{0};
}  // namespace items_bench

void* operator new(std::size_t size) {
  items_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace items_bench {

using namespace nomvel::ipc;

constexpr std::size_t kTabsPerFolder = 25;

// A 26-character identifier text that differs by `n`.
std::string id_text(char prefix, std::size_t n) {
  std::string id = "01ARZ3NDEKTSV4RRFF" + std::string(1, prefix) + "0000000";
  for (std::size_t i = id.size(); n != 0 && i > 19; n /= 10) id[--i] = static_cast<char>('0' + n % 10);
  return id;
}

TabView tab_view(std::size_t n) {
  TabView tab;
  tab.id = id_text('T', n);
  tab.projection_revision = "0000000000000000000000000000beef";
  tab.title = "Page " + std::to_string(n) + " \xE2\x80\x94 Example";
  tab.url = "https://site" + std::to_string(n % 40) + ".example.com/articles/" + std::to_string(n);
  tab.can_go_back = true;
  tab.icon = IconRef{"https://site" + std::to_string(n % 40) + ".example.com", "00000000000000a1"};
  tab.zoom = 100;
  return tab;
}

// `tabs` tab nodes in the today section, every run of 25 after the first inside a folder of its own.
ItemsState snapshot(std::size_t tabs) {
  ItemsState items;
  items.projection_revision = "0000000000000000000000000000c0de";
  items.profile = ProfileView{id_text('P', 1), "Personal", ProfileKindView::Named};
  for (std::size_t s = 0; s < 5; ++s) {
    items.spaces.push_back(space_view(id_text('S', s), "Space " + std::to_string(s), space_icon_view::Symbol{3}, 2,
                                      std::nullopt, static_cast<std::uint32_t>(tabs / 5),
                                      {IconRef{"https://a.example", "1"}, std::nullopt}));
  }
  items.active_space_id = items.spaces[0].id;
  std::optional<std::string> folder;
  for (std::size_t n = 0; n < tabs; ++n) {
    if (n >= kTabsPerFolder && n % kTabsPerFolder == 0) {
      folder = id_text('F', n);
      items.nodes.push_back(SidebarNodeView{*folder, std::nullopt, SidebarSectionView::Today,
                                            sidebar_node_kind_view::Folder{"Folder " + std::to_string(n)}});
    }
    const std::string id = id_text('T', n);
    items.nodes.push_back(SidebarNodeView{id, folder, SidebarSectionView::Today, sidebar_node_kind_view::Tab{id}});
    items.tabs.push_back(tab_view(n));
  }
  items.active = items.tabs[0].id;
  items.split_group = SplitGroupView{{items.tabs[0].id, items.tabs[1].id}};
  return items;
}

void BM_WriteItemsSnapshot(benchmark::State& state) {
  const ItemsState items = snapshot(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    nomvel::json::append(out, items);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteItemsSnapshot)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_WriteItemsAndTabIntoFreshBuffer(benchmark::State& state) {
  const ItemsState items = snapshot(500);
  const TabView tab = tab_view(7);
  std::size_t bytes = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    nomvel::json::append(out, items);
    nomvel::json::append(out, tab);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The buffer's first 128 bytes are one of these; the rest is its growth and whatever the writer allocates.
  state.counters["allocations"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteItemsAndTabIntoFreshBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace items_bench
