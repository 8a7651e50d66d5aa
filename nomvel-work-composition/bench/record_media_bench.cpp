// The settling of a page run's record media: 48 settled pictures of 256 KiB each, every one matched to its
// candidate, sealed, digested into its 64 hexadecimal digits and sent to a store that answers at once. Bytes per
// second are those of the pictures digested; "allocations" counts the heap allocations of one picture's turn.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "nomvel/work_composition/durable_runtime/record_media.hpp"

namespace {

namespace dr = nomvel::work_composition::durable_runtime;
namespace seams = nomvel::work_composition::seams;
using work_composition_bench::allocations_so_far;

constexpr std::size_t kPictures = 48;
constexpr std::size_t kPictureBytes = 256 * 1024;

class BenchRecord final : public seams::PageRunMedia {
 public:
  std::optional<seams::MediaPlan> take_media_plan() override { return std::exchange(plan, std::nullopt); }
  bool admit_media_plan(seams::MediaPlan, bool) override { return true; }
  std::optional<std::vector<seams::SettledMedia>> take_settled_media() override {
    return std::exchange(settled, std::nullopt);
  }
  std::optional<seams::MediaPlan> plan;
  std::optional<std::vector<seams::SettledMedia>> settled;
};

class BenchOutcome final : public seams::MediaOutcome {
 public:
  std::array<std::uint64_t, 2> identity() const override { return {1, 2}; }
  std::optional<seams::MediaIdentity> seal_archived_source(std::uint16_t record) const override {
    seams::MediaIdentity seal{};
    seal[0] = static_cast<std::uint8_t>(record);
    return seal;
  }
};

class ImmediateStore final : public seams::RecordMediaServices {
 public:
  seams::WorkRunIds run_ids() const override { return {}; }
  // Only passed on: any object stands in for the page-run record's lease.
  std::shared_ptr<const seams::PageLease> page_lease() const override {
    return {anchor, reinterpret_cast<const seams::PageLease*>(anchor.get())};
  }
  std::shared_ptr<int> anchor = std::make_shared<int>(0);
  bool run_running() override { return true; }
  Instant run_deadline() override { return Instant::max(); }
  asio::awaitable<std::optional<seams::StoredRecordMedia>> await_record_media_store(
      seams::RecordMediaStoreRequest request) override {
    seams::StoredRecordMedia stored;
    stored.record = request.record;
    co_return stored;
  }
};

void BM_SettleRecordMedia(benchmark::State& state) {
  nomvel::platform::Clock& clock = nomvel::platform::real_clock();
  std::vector<seams::MediaCandidate> candidates(kPictures);
  std::vector<seams::SettledMedia> pictures(kPictures);
  for (std::size_t i = 0; i < kPictures; ++i) {
    const auto record = static_cast<std::uint16_t>(i);
    seams::MediaIdentity identity{};
    identity.fill(static_cast<std::uint8_t>(i));
    candidates[i].record = record;
    candidates[i].identity = identity;
    pictures[i].record = record;
    pictures[i].identity = identity;
    pictures[i].fetch_kind = static_cast<std::uint8_t>(i % 3);
    pictures[i].width = 320;
    pictures[i].height = 240;
    pictures[i].bytes = std::make_shared<const std::string>(kPictureBytes, static_cast<char>(i));
  }
  const nomvel::work_composition::open_objective::SiteCollectionSpec collection;
  BenchRecord record;
  BenchOutcome outcome;
  ImmediateStore store;
  asio::io_context loop;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    record.plan = seams::MediaPlan{{}, candidates};
    record.settled = pictures;
    dr::PageRecordMedia media({}, {});
    media.admit(dr::MediaAdmission{.record = record, .clock = clock, .collection = collection});
    state.ResumeTiming();
    const std::size_t before = allocations_so_far();
    asio::co_spawn(
        loop, media.settle(dr::MediaSettling{.record = record, .services = store, .clock = clock, .outcome = &outcome}),
        asio::detached);
    loop.restart();
    loop.run();
    allocations += allocations_so_far() - before;
    benchmark::DoNotOptimize(media.stored().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictures * kPictureBytes));
  state.counters["allocations"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kPictures);
}
BENCHMARK(BM_SettleRecordMedia)->Unit(benchmark::kMillisecond);

}  // namespace
