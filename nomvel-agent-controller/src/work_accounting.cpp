#include "nomvel/agent_controller/work_accounting.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {
namespace {

std::unexpected<ControllerFaultKind> accounting_fault(FaultKind kind) {
  return std::unexpected(ControllerFaultKind::of(kind));
}

const std::string& accounting_objective(const WorkAccounting& work) {
  static const std::string kNone;
  return work.objective ? *work.objective : kNone;
}

ControllerResult<void> accounting_journal(WorkAccounting& work, WorkEventBody body) {
  if (!work.journal) return std::unexpected(contract_fault());
  return push_work_event(*work.journal, body);
}

}  // namespace

ControllerResult<WorkAccounting> build_controller_work(WorkSupervisor& supervisor, WorkAccountingInputs inputs) {
  if (!inputs.grants || !inputs.objective) return std::unexpected(contract_fault());
  WorkAccounting work;
  work.objective = std::move(inputs.objective);
  work.objective_length = inputs.objective_length;
  work.ledgers.registration = supervisor.register_work_grant(*inputs.grants, *work.objective);
  if (!work.ledgers.registration) return std::unexpected(contract_fault());
  auto& registration = *work.ledgers.registration;
  // In this order, so that a refusal leaves the later ledgers unopened.
  if (!(work.ledgers.audit = registration.open_audit_trail())) return accounting_fault(FaultKind::Accounting);
  if (!(work.ledgers.metrics = registration.open_metrics())) return accounting_fault(FaultKind::Accounting);
  if (!(work.ledgers.progress_metrics = registration.open_progress_metrics())) {
    return accounting_fault(FaultKind::Accounting);
  }
  if (!(work.ledgers.action_metrics = registration.open_action_metrics())) {
    return accounting_fault(FaultKind::Accounting);
  }
  if (!(work.ledgers.sixth = registration.open_sixth_ledger())) return accounting_fault(FaultKind::Accounting);
  work.values = inputs.values;
  work.creator_value = std::move(inputs.creator_value);
  work.clock = inputs.clock;
  work.run_clock = std::move(inputs.run_clock);
  work.journal = std::move(inputs.journal);
  work.clock_floor = inputs.grants->window().start_ms;
  return work;
}

ControllerResult<void> catch_up_accounting(WorkAccounting& work) {
  const auto now_ms = work.run_clock ? work.run_clock->now_ms() : std::nullopt;
  if (!now_ms) return std::unexpected(contract_fault());
  if (*now_ms < work.clock_floor) return std::unexpected(contract_fault());
  if (!work.ledgers.audit || !work.ledgers.progress_metrics) return std::unexpected(contract_fault());
  if (work.progress_count == std::numeric_limits<std::uint64_t>::max()) return accounting_fault(FaultKind::Accounting);
  const auto count = work.progress_count++;
  const auto audited = work.ledgers.audit->audit_progress(accounting_objective(work), count, *now_ms);
  if (!audited) return accounting_fault(FaultKind::Audit);
  work.clock_floor = *now_ms;
  if (const auto refused = work.ledgers.progress_metrics->update_progress_metrics(*audited)) {
    return std::unexpected(ControllerFaultKind::with(FaultKind::ProgressAccounting, *refused));
  }
  return {};
}

ControllerResult<void> open_work_progress(WorkAccounting& work, std::uint64_t run_value) {
  if (auto caught_up = catch_up_accounting(work); !caught_up) return caught_up;
  if (!work.ledgers.registration) return std::unexpected(contract_fault());
  auto lease = work.ledgers.registration->take_progress_lease(accounting_objective(work), run_value);
  if (!lease) return std::unexpected(contract_fault());
  work.lease = *lease;
  if (auto caught_up = catch_up_accounting(work); !caught_up) return caught_up;
  return accounting_journal(work, WorkEventBody{.kind = work_event_kind::kProgressOpened});
}

ControllerResult<void> start_step_accounting(WorkAccounting& work, const AccountedStep& step) {
  if (work.step_start) return accounting_fault(FaultKind::Accounting);
  if (work.clock == nullptr) return std::unexpected(contract_fault());
  work.step_start = work.clock->now();
  if (!work.lease || !work.ledgers.registration) return std::unexpected(contract_fault());
  if (work.ledgers.registration->record_step_progress(work.lease->key, step) == kProgressRecordRefused) {
    return accounting_fault(FaultKind::Accounting);
  }
  if (auto caught_up = catch_up_accounting(work); !caught_up) return caught_up;
  return accounting_journal(work, WorkEventBody{.kind = work_event_kind::kStepStarted});
}

ControllerResult<void> account_page_step(WorkAccounting& work, const AccountedStep* step, std::uint8_t step_class) {
  if (step == nullptr || step->accounting_flag != kStepAccounted) return accounting_fault(FaultKind::Accounting);
  // The journal's kinds end at 34: a class past them cannot be journalled.
  if (step_class >= kWorkEventKindCount - work_event_kind::kPageStepAccounted) return std::unexpected(contract_fault());
  if (!work.ledgers.metrics || !work.ledgers.action_metrics) return std::unexpected(contract_fault());
  if (work.ledgers.metrics->accept_step_metrics(*step) != kStepMetricsAccepted ||
      work.ledgers.action_metrics->accept_step_metrics(*step) != kStepMetricsAccepted) {
    return accounting_fault(FaultKind::Accounting);
  }
  if (!work.lease || !work.ledgers.registration) return std::unexpected(contract_fault());
  if (work.ledgers.registration->record_page_step_progress(work.lease->key, *step) == kProgressRecordRefused) {
    return accounting_fault(FaultKind::Accounting);
  }
  if (auto caught_up = catch_up_accounting(work); !caught_up) return caught_up;
  WorkEventBody body{.kind = static_cast<std::uint8_t>(work_event_kind::kPageStepAccounted + step_class)};
  std::memcpy(body.payload.data(), &step->marker, sizeof step->marker);
  return accounting_journal(work, body);
}

ControllerResult<AccountedStep> limited_step_start(std::uint8_t& counter, std::uint8_t limit, WorkAccounting* work,
                                                   const AccountedStep& step) {
  if (counter >= limit) return std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  ++counter;
  if (work == nullptr) return step;
  if (auto started = start_step_accounting(*work, step); !started) {
    if (!work->first_step_fault) work->first_step_fault = started.error();
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
  }
  return step;
}

namespace {

// One pass's answer from the sink, or how the catch-up ends.
asio::awaitable<ControllerResult<AuditSinkAnswer>> audit_pass_answer(const WorkAccounting& work, RunEventPort& events,
                                                                     AuditDelivery& delivery,
                                                                     const AuditRecord& record) {
  const auto answer = delivery.deliver_audit_record(record);
  if (answer.identity != work.values.identity) {
    if (auto forwarded = delivery.forward_to_mailbox(answer); !forwarded) co_return std::unexpected(forwarded.error());
    co_return accounting_fault(FaultKind::Audit);
  }
  if (answer.kind != kAuditAnswerAwaited) co_return answer;
  auto event = co_await events.next_run_event();
  if (!event) co_return std::unexpected(event.error());
  const auto awaited = delivery.read_awaited_answer(*event);
  if (awaited && awaited->identity == work.values.identity) co_return *awaited;
  if (auto forwarded = delivery.forward_to_mailbox(std::move(*event)); !forwarded) {
    co_return std::unexpected(forwarded.error());
  }
  co_return accounting_fault(FaultKind::Mailbox);
}

}  // namespace

asio::awaitable<ControllerResult<void>> deliver_pending_audit(const WorkAccounting& work, BrowserContextState& state,
                                                              RunEventPort& events, AuditDelivery& delivery) {
  for (int pass = 0; pass < kAuditDeliveryPasses; ++pass) {
    auto page = current_page_state(state);
    if (!page) co_return std::unexpected(page.error());
    auto& page_state = page->get();
    if (!page_state.audit) co_return std::unexpected(contract_fault());
    auto& audit = *page_state.audit;
    if (audit.pending_count() == 0) co_return ControllerResult<void>{};
    if (audit.last_sequence() == 0) co_return accounting_fault(FaultKind::Audit);
    const auto record = audit.take_next_record(page_state.last_seen_audit_sequence, kAuditTakeLimit);
    if (!record) co_return accounting_fault(FaultKind::Audit);
    page_state.last_seen_audit_sequence = record->sequence;
    const auto answer = co_await audit_pass_answer(work, events, delivery, *record);
    if (!answer) co_return std::unexpected(answer.error());
    const auto settled = delivery.settle_audit_answer(*answer);
    if (!settled || *settled != kAuditAnswerAccepted) co_return accounting_fault(FaultKind::Audit);
  }
  auto page = current_page_state(state);
  if (!page) co_return std::unexpected(page.error());
  if (!page->get().audit) co_return std::unexpected(contract_fault());
  if (page->get().audit->pending_count() != 0) co_return accounting_fault(FaultKind::Audit);
  co_return ControllerResult<void>{};
}

}  // namespace nomvel::agent_controller
