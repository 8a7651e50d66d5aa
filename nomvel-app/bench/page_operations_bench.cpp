#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/work_resources_controller/page_operations.hpp"

namespace page_operations_bench {

using namespace nomvel::app::work_resources_controller;

// A page record that begins, takes back and applies at once.
struct InstantRecords final : PageRecords {
  std::expected<PageBeginReceipt, std::uint8_t> begin_page_record_operation(const PageIdentity&,
                                                                            const PageOperationRequest&,
                                                                            CallArgument) override {
    return PageBeginReceipt{1, {}};
  }
  std::uint8_t return_page_receipt(PageBeginReceipt) override { return kPageRecordAccepted; }
  std::expected<PageAppliedResult, std::uint8_t> apply_page_operation_result(PageResult result, CallArgument) override {
    return std::move(result.body);
  }
  std::optional<std::uint8_t> page_record_is_live(std::uint64_t) override { return kPageRecordAccepted; }
  std::uint8_t page_record_state(std::uint64_t) override { return kPageRecordAccepted; }
  std::uint8_t check_page_record(const PageIdentity&, CallArgument) override { return kPageRecordAccepted; }
};

// Begin, hand over, complete and settle one prepared operation, as the controller's tick does on a quiet page.
void BM_PreparedOperationBeginSettle(benchmark::State& state) {
  auto controller = std::make_shared<ResourceControllerState>();
  auto application = std::make_shared<ApplicationResources>();
  (void)application->records.with([](std::shared_ptr<PageRecords>& r) { r = std::make_shared<InstantRecords>(); });
  const PageResourceHandle handle{PageIdentity{1, 1, nullptr}, application, controller,
                                  std::make_shared<ResourceFaultLatch>(controller)};
  for (auto _ : state) {
    auto begun = begin_prepared_page_operation(handle, application, PageOperationRequest{"x"}, 0);
    std::optional<OperationCompletion> completion;
    (void)begun->handle.operation->with([&](PreparedPageOperation& op) {
      op.receipt.reset();
      completion = std::move(op.completion);
    });
    std::move(*completion).complete(PageResult{"r"});
    auto settled = begun->handle.operation->with(
        [&](PreparedPageOperation& op) { return settle_prepared_page_operation(op, *application, *controller, 0); });
    benchmark::DoNotOptimize(settled);
  }
}
BENCHMARK(BM_PreparedOperationBeginSettle);

// Four threads notify one lease while the task acknowledges nothing: the exchange that keeps it to one wake-up.
void BM_NotifyPageLeaseFromFourThreads(benchmark::State& state) {
  // Built once, before any thread notifies it.
  static PageLease& lease = *[] {
    auto* made = new PageLease;
    made->latch = std::make_shared<ResourceFaultLatch>(std::weak_ptr<ResourceControllerState>());
    made->waker = [] {};
    return made;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(notify_page_lease(lease));
}
BENCHMARK(BM_NotifyPageLeaseFromFourThreads)->Threads(4);

}  // namespace page_operations_bench
