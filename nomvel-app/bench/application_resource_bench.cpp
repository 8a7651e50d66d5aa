// One step of a page task's application resource: with nothing to do (the hub intake looks and finds nothing), and
// with the answer to its snapshot request holding the largest journal it accepts.

#include <benchmark/benchmark.h>

#include "nomvel/app/work_resources_application/application_resource.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_resources {
namespace {

// Takes every write and never answers by itself: the benchmark answers through the cell.
class QuietSink final : public JournalSink {
 public:
  std::uint8_t write_payload(const std::vector<std::uint8_t>&, std::shared_ptr<JournalCompletion>,
                             ResourceWaker) override {
    return kJournalApplied;
  }
  std::uint8_t write_record(const WrittenRecord&, std::shared_ptr<JournalCompletion>, ResourceWaker) override {
    return kJournalApplied;
  }
};

struct BenchResource {
  BenchResource() {
    const PageIdentity page{{PageId128{1, 2}, PageId128{3, 4}, PageId128{5, 6}, PageId128{7, 8}}, {9, 10}};
    // The intake never reaches the page map, so the bench hub holds none.
    auto notifier = std::make_shared<HubNotifier>([] { return true; }, clock);
    resource.hub = std::make_shared<ResourceHub>(nullptr, nullptr, notifier);
    (void)add_page_group(*resource.hub, page);
    resource.page = page;
    resource.hub_events = std::move(channel.receiver);
    resource.sink = std::make_shared<QuietSink>();
    resource.clock = &clock;
    resource.phase = kPhaseLoaded;
  }
  platform::ManualClock clock;
  base::ChannelEnds<HubEvent> channel = base::make_channel<HubEvent>(kHubChannelCapacity);
  ApplicationResource resource;
};

void BM_StepIdleResource(benchmark::State& state) {
  BenchResource b;
  for (auto _ : state) step_application_resource(b.resource, 0);
  state.SetLabel(b.resource.fault.kind == kFaultNone ? "idle" : "faulted");
}
BENCHMARK(BM_StepIdleResource)->Unit(benchmark::kMicrosecond);

void BM_StepLargestSnapshotAnswer(benchmark::State& state) {
  BenchResource b;
  JournalAnswer snapshot;
  snapshot.journal = JournalId{0xA1};
  for (std::size_t i = 0; i < kSnapshotItemsAtMost; ++i) {
    PageJournalItem item;
    item.bytes[1] = 6;
    item.bytes[62] = static_cast<std::uint8_t>(i >> 8);
    item.bytes[63] = static_cast<std::uint8_t>(i);
    snapshot.items.push_back(item);
  }
  for (auto _ : state) {
    state.PauseTiming();
    b.resource.phase = kPhaseLoaded;
    write_page_journal(b.resource, snapshot_request_record(), kPhaseLoaded, 0);
    b.resource.pending_write->completion->store(snapshot);
    state.ResumeTiming();
    step_application_resource(b.resource, 0);
  }
  state.SetLabel(b.resource.phase == kPhaseReady ? "applied" : "refused");
}
BENCHMARK(BM_StepLargestSnapshotAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nomvel::app::work_resources
