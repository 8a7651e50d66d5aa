/*
 * Times building reading entries from a snapshot and a fragment, and storing a page reading when
 * every view key in use already has one. The first works on constant inputs; the second changes a
 * store that outlives the function.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/engine/page_reading.hpp"

namespace page_reading_bench {

using namespace nomvel::engine;
using R = nomvel::engine::SnapshotRole;

// A 512-node page: prose and links in the fragment's first half, the form's controls after them, so the missed-
// control walk goes through every node and inserts its 16.
std::vector<ReadNode> snapshot_of_512() {
  std::vector<ReadNode> nodes;
  const R roles[] = {R::Paragraph, R::Link, R::Heading, R::ListItem, R::Textbox, R::Checkbox, R::Combobox};
  for (std::uint16_t ref = 1; ref <= 512; ++ref) {
    // Roles repeat every seven refs: ref 8 is a Link, and its address equals the page address the
    // benchmark passes.
    ReadNode node{ref, roles[ref % 7], 0, false, 0, 0, std::nullopt};
    if (node.role == R::Link) node.address = "https://bench.test/article/" + std::to_string(ref) + "?from=list";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<FragmentItem> fragment_of_256() {
  std::vector<FragmentItem> items;
  // Refs 1 to 256 get an item, so the snapshot's refs 257 to 512 have none; ref / 32 runs from 0
  // to 8.
  for (std::uint16_t ref = 1; items.size() < 256; ++ref) {
    items.push_back(FragmentItem{ref, FragmentItemKind::Text, 0, static_cast<std::uint8_t>(ref / 32), true,
                                 "Text of item " + std::to_string(ref) + " with a few more words", 0});
  }
  return items;
}

void BM_BuildEntriesWithMissedControls(benchmark::State& state) {
  const auto snapshot = snapshot_of_512();
  const auto items = fragment_of_256();
  for (auto _ : state) {
    auto entries = build_reading_entries(snapshot, items, "https://bench.test/article/8?from=list");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_BuildEntriesWithMissedControls)->Unit(benchmark::kMicrosecond);

void BM_KeepReadingAt512Views(benchmark::State& state) {
  // Clearing here and at the end keeps readings from leaking between runs, since the library may
  // call this function several times.
  clear_page_readings();
  for (std::uint64_t view = 0; view < kMaxReadingViews; ++view) {
    auto reading = std::make_shared<PageReading>();
    reading->id = next_page_reading_id();
    keep_page_reading(ViewKey{9, view}, std::move(reading));
  }
  std::uint64_t view = 0;
  for (auto _ : state) {
    auto reading = std::make_shared<PageReading>();
    reading->id = next_page_reading_id();
    // The view number wraps at kMaxReadingViews, so no timed call brings a new key.
    keep_page_reading(ViewKey{9, view++ % kMaxReadingViews}, std::move(reading));
  }
  clear_page_readings();
}
BENCHMARK(BM_KeepReadingAt512Views)->Unit(benchmark::kMicrosecond);

}  // namespace page_reading_bench
