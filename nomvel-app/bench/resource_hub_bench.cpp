#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "nomvel/app/work_resources_application/resource_hub.hpp"
#include "nomvel/platform/fakes.hpp"

namespace resource_hub_bench {

using namespace nomvel::app::work_resources;

class BenchHandle final : public HubTaskHandle {
 public:
  void wake() override { benchmark::DoNotOptimize(++wakes); }
  int wakes = 0;
};

// A page map nobody asks anything of: the notifier and the registration never reach it.
class IdlePageMap final : public PageMap {
 public:
  PageMapAnswer apply_hold_result(const PageIdentity&, const PageHoldResult&) override { return {}; }
  bool hand_over_hold_completed(const PageIdentity&) override { return false; }
  PageMapAnswer start_hand_over_hold(const PageIdentity&, const HandOverHoldRequest&) override { return {}; }
  PageMapAnswer resume_hand_over_hold(const PageIdentity&) override { return {}; }
  std::expected<std::shared_ptr<SharedPageRecord>, std::uint8_t> remove_page(const PageIdentity&) override {
    return std::unexpected(0);
  }
  std::vector<std::shared_ptr<SharedPageRecord>> held_page_records() override { return {}; }
  void mark_closed() override {}
  bool settled() override { return true; }
  std::uint8_t lease_target_state(const PageGrant&, std::uint64_t) override { return kPageMapFound; }
  PageMapAnswer page_record_is_live(const PageIdentity&) override { return {}; }
  PageMapAnswer page_record_state(const PageIdentity&) override { return {}; }
  PageMapAnswer end_resource_work(const PageIdentity&, std::uint64_t) override { return {}; }
  PageMapAnswer end_resource(const PageIdentity&, std::uint64_t) override { return {}; }
  PageMapAnswer end_lease(const PageIdentity&, std::uint64_t) override { return {}; }
  PageRecoveryPlan recovery_plan(const PageIdentity&) override { return {}; }
  PageMapAnswer claim_takeover(const PageIdentity&, const std::array<std::uint64_t, 2>&, std::uint64_t,
                               std::uint64_t) override {
    return {};
  }
};

// A full list of 8 handles, `state.range(0)` of which have gone away since they registered (the list never holds more
// than 8, since a registration prunes gone ones first: 8 live and 8 gone cannot be in it at once).
void BM_NotifyHub(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  HubNotifier notifier([] { return true; }, clock);
  std::vector<std::shared_ptr<BenchHandle>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(std::make_shared<BenchHandle>());
    notifier.register_task_handle(handles.back());
  }
  handles.resize(8 - state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(notify_hub(notifier));
    notifier.take_notified();
  }
}
BENCHMARK(BM_NotifyHub)->ArgName("gone")->Arg(0)->Arg(8);

// A group with two live resources and a third that finishes and is replaced on every call.
void BM_RegisterGroupResourceChurn(benchmark::State& state) {
  const PageIdentity page{{PageId128{1, 2}, PageId128{3, 4}, PageId128{5, 6}, PageId128{7, 8}}, {9, 10}};
  ResourceGroup group(page);
  for (std::uint64_t i = 0; i < 2; ++i)
    register_group_resource(group, GroupResourceKind::LeaseHolder,
                            std::make_shared<GroupResource>(GroupResourceKind::LeaseHolder, i, page));
  std::uint64_t id = 2;
  for (auto _ : state) {
    auto resource = std::make_shared<GroupResource>(GroupResourceKind::HoldTask, id++, page);
    benchmark::DoNotOptimize(register_group_resource(group, GroupResourceKind::HoldTask, resource));
    static_cast<void>(resource->fields.with([](ResourceFields& fields) { fields.done = true; }));
  }
}
BENCHMARK(BM_RegisterGroupResourceChurn);

}  // namespace resource_hub_bench
