// The session snapshot at its limits (64 profiles, 512 spaces, 1,024 tabs with 8 KB URLs, 32 closed tabs and a
// split tree of 1,024 leaves): reading it, decoding it as the start-up load does, writing it, and the essentials pass
// over its items. Each reports the time per snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/core/session.hpp"
#include "nomvel/store/essentials.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/session_json.hpp"

namespace session_json_bench {

using namespace nomvel;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

core::SplitTree tree_of(std::uint64_t first, std::uint64_t leaves) {
  if (leaves == 1) return core::SplitTree::leaf(ItemId(core::Ulid{0, first}));
  const std::uint64_t left = leaves / 2;
  return *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, tree_of(first, left),
                                 tree_of(first + left, leaves - left));
}

core::BoundedSessionState session_at_limits() {
  core::BoundedSessionState s;
  for (std::uint64_t p = 0; p < core::kSessionMaxProfiles; ++p) {
    s.profiles.push_back({ProfileId(core::Ulid{1, p}), "Profile " + std::to_string(p), core::ProfileKind::Named});
  }
  for (std::uint64_t i = 0; i < core::kSessionMaxSpaces; ++i) {
    s.spaces.push_back({SpaceId(core::Ulid{2, i}), ProfileId(core::Ulid{1, i % core::kSessionMaxProfiles}),
                        "Space " + std::to_string(i), {}});
  }
  const std::string url = "https://example.com/" + std::string(8192 - 20, 'a');
  for (std::uint64_t i = 0; i < core::kSessionMaxItems; ++i) {
    // A favourite in each profile's first space, the rest in the spaces' lists.
    const SpaceId space(core::Ulid{2, i % core::kSessionMaxSpaces});
    core::BoundedPlacement placement = core::BoundedSpaceSection{space, core::ItemSection::Today};
    if (i < core::kSessionMaxProfiles) placement = core::BoundedFavorites{space, std::nullopt};
    s.items.push_back({ItemId(core::Ulid{0, i}), std::nullopt, placement,
                       core::BoundedTab{url, "A page title \"quoted\"", 1.25, 1'700'000'000'000 + i}});
  }
  for (std::uint64_t i = 0; i < core::kSessionMaxClosedTabs; ++i) {
    s.recently_closed.push_back({ProfileId(core::Ulid{1, 0}), SpaceId(core::Ulid{2, 0}), url, "Closed", 1.0,
                                 core::ids::ClosedSessionId(core::Ulid{3, i}), 1'700'000'000'000 + i});
  }
  s.active_space = SpaceId(core::Ulid{2, 0});
  s.splits = tree_of(0, core::kSplitTreeMaxLeaves);
  return s;
}

const core::BoundedSessionState& snapshot() {
  static const core::BoundedSessionState s = session_at_limits();
  return s;
}

void BM_ReadSessionSnapshot(benchmark::State& state) {
  const std::string text = store::write_session_state_json(snapshot()).value();
  if (!store::read_browser_session_json(text)) state.SkipWithError("the snapshot does not read");
  for (auto _ : state) {
    auto read = store::read_browser_session_json(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSessionSnapshot)->Unit(benchmark::kMicrosecond);

// The start-up road of the stored text: the bounded JSON check with its 16,384-byte string limit, the reader with
// the nesting budget off, and the favourites conversion of the stored form.
void BM_DecodeStoredSessionSnapshot(benchmark::State& state) {
  const std::string text = store::write_session_state_json(snapshot()).value();
  if (!store::decode_session_snapshot(text, store::kCurrentSessionSchemaVersion)) {
    state.SkipWithError("the snapshot does not decode");
  }
  for (auto _ : state) {
    auto decoded = store::decode_session_snapshot(text, store::kCurrentSessionSchemaVersion);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStoredSessionSnapshot)->Unit(benchmark::kMillisecond);

void BM_WriteSessionSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto text = store::write_session_state_json(snapshot()).value();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSessionSnapshot)->Unit(benchmark::kMicrosecond);

void BM_ApplySessionEssentials(benchmark::State& state) {
  const auto map = store::essentials_map(snapshot().profiles, snapshot().spaces);
  std::uint64_t next = 0;
  const auto fresh = [&next] { return ItemId(core::Ulid{9, ++next}); };
  for (auto _ : state) {
    auto items = store::apply_session_essentials(snapshot().items, snapshot().spaces, map, fresh);
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ApplySessionEssentials)->Unit(benchmark::kMicrosecond);

}  // namespace session_json_bench
