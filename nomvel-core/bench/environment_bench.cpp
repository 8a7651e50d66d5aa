/*
 * Times two digests and one validity check on inputs at or just under their size limits. Each
 * benchmark builds its input before the timed loop and makes the measured call once, so an input
 * that is refused is reported as an error and not timed as a quick refusal.
 */
#include <benchmark/benchmark.h>

#include "nomvel/core/work/environment_checks.hpp"

namespace environment_bench {

using namespace nomvel::core;
using namespace nomvel::core::work;
using namespace nomvel::core::work::environment;
namespace wids = nomvel::core::work::ids;
namespace cids = nomvel::core::ids;

// A create command whose text is exactly the largest the store keeps.
WorkEnvironmentIntent largest_intent() {
  // Measures the JSON around an empty text, then fills the rest with letters. A 't' needs no
  // escape and adds exactly one byte, so if the framing were 40 bytes of a limit of 1,000, the
  // text would get 960.
  const std::size_t framing = nomvel::json::write(WorkEnvironmentIntent(intent::Create{{}, ""})).size();
  return intent::Create{{}, std::string(kEnvironmentContentJsonMaxBytes - framing, 't')};
}

// A view just under the largest the store keeps.
WorkEnvironmentView largest_view() {
  WorkEnvironmentView view;
  // The whole view is written again after each placement, which is slow but not timed. The last
  // placement may pass the stopping size, and the 120 spare bytes are there to hold it.
  for (std::uint64_t i = 0; nomvel::json::write(view).size() < kViewJsonMaxBytes - 120; ++i) {
    view.placements.push_back({wids::WorkElementId(Ulid{1, i}), -999'999, 999'999, 4096, 4096, 3});
  }
  return view;
}

// An environment at every bound of the check: 500 elements, 64 areas, 2,000 relations, 200 decisions.
WorkEnvironmentSnapshot fullest_environment() {
  WorkEnvironmentSnapshot s = *new_work_environment(wids::WorkEnvironmentId(Ulid{5, 1}), cids::ProfileId(Ulid{8, 1}),
                                                    cids::SpaceId(Ulid{6, 1}), "Trip");
  // The first number of each Ulid tells the kinds apart and the second counts within the kind, so
  // the later loops can name the same elements and areas again.
  for (std::uint64_t i = 0; i < kEnvironmentAreasMax; ++i) s.areas.push_back({wids::WorkAreaId(Ulid{2, i}), "Area"});
  for (std::uint64_t i = 0; i < kEnvironmentElementsMax; ++i) {
    // Odd elements go into an area and even ones into none: with 64 areas, element 65 lands in
    // area 1 and element 66 stays outside.
    const auto area = i % 2 ? std::optional(wids::WorkAreaId(Ulid{2, i % kEnvironmentAreasMax})) : std::nullopt;
    WorkEnvironmentReference ref = reference::Objective{wids::WorkId(Ulid{4, i})};
    if (i % 3 == 1) ref = reference::Link{"https://example.com/" + std::to_string(i), "Link"};
    if (i % 3 == 2) ref = reference::Folder{"/home/p/" + std::to_string(i), "folder"};
    s.elements.push_back({wids::WorkElementId(Ulid{1, i}), ref, area});
  }
  for (std::uint64_t i = 0; i < kEnvironmentRelationsMax; ++i) {
    const std::uint64_t from = i % kEnvironmentElementsMax;
    // Each round over the elements reaches one further. With 500 elements, relation 0 is 0 to 1,
    // relation 499 is 499 to 0, and relation 500 is 0 to 2. The 2,000 relations make four rounds,
    // so no pair repeats and none links an element to itself.
    const std::uint64_t to = (from + 1 + i / kEnvironmentElementsMax) % kEnvironmentElementsMax;
    s.relations.push_back({wids::WorkRelationId(Ulid{3, i}), wids::WorkElementId(Ulid{1, from}),
                           wids::WorkElementId(Ulid{1, to}), WorkRelationKind::Uses, origin::User{}});
  }
  // Decisions name the first elements, so their limit must not exceed that of the elements.
  for (std::uint64_t i = 0; i < kEnvironmentDecisionsMax; ++i) {
    s.decisions.push_back({wids::WorkElementId(Ulid{1, i}), "The one by the lake"});
  }
  for (std::uint64_t i = 0; i < kEnvironmentElementsMax; ++i) {
    s.view.placements.push_back({wids::WorkElementId(Ulid{1, i}), 0, 0, 240, 160, 2});
  }
  for (std::uint64_t i = 0; i < kEnvironmentAreasMax; ++i) {
    s.view.areas.push_back({wids::WorkAreaId(Ulid{2, i}), 0, 0, 480, 320});
  }
  return s;
}

void BM_CommandDigestOfTheLargestIntent(benchmark::State& state) {
  const WorkEnvironmentIntent intent = largest_intent();
  if (!work_environment_command_digest(intent)) state.SkipWithError("the intent does not fit");
  for (auto _ : state) benchmark::DoNotOptimize(work_environment_command_digest(intent));
}
BENCHMARK(BM_CommandDigestOfTheLargestIntent)->Unit(benchmark::kMicrosecond);

void BM_CheckpointDigestOfTheLargestView(benchmark::State& state) {
  const WorkEnvironmentView view = largest_view();
  const auto expected = WorkRevision();
  if (!work_environment_checkpoint_digest(expected, view)) state.SkipWithError("the view does not fit");
  for (auto _ : state) benchmark::DoNotOptimize(work_environment_checkpoint_digest(expected, view));
}
BENCHMARK(BM_CheckpointDigestOfTheLargestView)->Unit(benchmark::kMicrosecond);

void BM_CheckOfTheFullestEnvironment(benchmark::State& state) {
  const WorkEnvironmentSnapshot s = fullest_environment();
  if (!environment_snapshot_is_valid(s)) state.SkipWithError("the environment does not pass");
  for (auto _ : state) benchmark::DoNotOptimize(environment_snapshot_is_valid(s));
}
BENCHMARK(BM_CheckOfTheFullestEnvironment)->Unit(benchmark::kMicrosecond);

}  // namespace environment_bench
