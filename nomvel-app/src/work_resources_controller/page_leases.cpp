#include "nomvel/app/work_resources_controller/page_leases.hpp"

namespace nomvel::app::work_resources_controller {

namespace {

void raise_attention(ResourceControllerState* controller) {
  if (controller != nullptr) controller->attention = true;
}

}  // namespace

std::uint8_t controller_fault_kind(std::uint8_t code) {
  if (code == kStepDone) return 88;
  if (code == 4) return 65;
  return 69;
}

std::uint8_t ResourceFaultLatch::trip() {
  std::uint8_t before = kLatchOpen;
  if (!state_.compare_exchange_strong(before, kLatchTripped) && before == kLatchClosed) return kStepLatchClosed;
  // Open or tripped: every failed check is told to the controller, the first and each later one.
  if (std::shared_ptr<ResourceControllerState> controller = controller_.lock()) raise_attention(controller.get());
  return kStepLockRefused;
}

bool ResourceFaultLatch::close() {
  std::uint8_t before = kLatchOpen;
  return state_.compare_exchange_strong(before, kLatchClosed) || before == kLatchClosed;
}

bool notify_page_lease(PageLease& lease) {
  if (lease.latch && lease.latch->state() == kLatchClosed) return true;
  if (lease.closed.load()) return false;
  // The flag is set and cleared by exchange, so the task is woken once per setting however many notify at once.
  if (!lease.notified.exchange(true) && lease.waker) lease.waker();
  return !lease.closed.load();
}

std::expected<std::shared_ptr<PageLease>, std::uint8_t> check_page_lease(PageResourceLoan& loan) {
  if (loan.lease && loan.lease->identity == loan.handle.identity) return loan.lease;
  if (!loan.handle.latch) return std::unexpected(kStepLockRefused);
  return std::unexpected(loan.handle.latch->trip());
}

std::uint8_t page_handover_state(const work_runtime::PageHandoverRecord& record) { return record.state.load(); }

StepAnswer acknowledge_page_lease(PageResourceLoan& loan) {
  auto lease = check_page_lease(loan);
  if (!lease) return StepAnswer{lease.error(), 0};
  (*lease)->notified.exchange(false);
  if ((*lease)->closed.load()) return StepAnswer{kStepLockRefused, 0};
  ResourceControllerState* controller = loan.handle.controller.get();
  if (controller == nullptr) return StepAnswer{kStepLockRefused, 0};
  const auto state = controller->handover.with([](std::shared_ptr<work_runtime::PageHandoverRecord>& record) {
    if (!record) return std::uint8_t{0};
    record->notified.exchange(0);
    return page_handover_state(*record);
  });
  if (state && *state == kHandoverIdle) return StepAnswer{kStepDone, 0};
  raise_attention(controller);
  return StepAnswer{kStepLockRefused, 0};
}

}  // namespace nomvel::app::work_resources_controller
