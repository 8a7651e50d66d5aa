#include "nomvel/agent_controller/model_call.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind request_policy(PolicyFault fault) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, fault));
}

ControllerResult<AdmissionBudget> priced_budget(ModelCallWork& work, const PricedModel& model) {
  auto& ledger = *work.ledger;
  const auto remaining = ledger.remaining_budget();
  if (!remaining) return std::unexpected(request_policy(remaining.error()));
  const std::uint64_t output = work.output_allowance;

  const auto fits = [&](std::uint64_t input) {
    const auto price = ledger.price_model_call(input, output);
    return price && *price <= remaining->cost;
  };
  if (!fits(0)) return std::unexpected(request_policy(PolicyFault::Budget));

  // The largest input the remaining cost pays for. The midpoint rounds into the upper half, so a fitting midpoint
  // always moves `low` up and the search ends.
  std::uint64_t low = 0;
  std::uint64_t high = std::min(remaining->tokens > output ? remaining->tokens - output : 0, model.input_limit);
  while (low < high) {
    const auto middle = high - (high - low) / 2;
    if (fits(middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }

  const auto cost = ledger.price_model_call(low, output);
  if (!cost || low > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Catalog));
  }
  if (*cost > kAdmissionCostCap || output > kAdmissionTokenCap || low > kAdmissionTokenCap) {
    return std::unexpected(request_policy(PolicyFault::Budget));
  }
  return AdmissionBudget{*cost, static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(output)};
}

template <class T>
void put_le(std::array<std::uint8_t, kWorkEventPayloadBytes>& payload, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) payload[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

ControllerResult<StampedModelCall> admit_controller_model_call(ModelCallWork& work) {
  if (!work.priced) {
    if (work.price_tier >= kUnpricedCostBound.size()) return std::unexpected(contract_fault());
    return stamp_model_call(
        work, AdmissionBudget{kUnpricedCostBound[work.price_tier], kUnpricedInputTokens, kUnpricedOutputTokens});
  }
  if (work.ledger == nullptr) return std::unexpected(contract_fault());
  auto budget = priced_budget(work, *work.priced);
  if (!budget) return std::unexpected(budget.error());
  return stamp_model_call(work, *budget);
}

ControllerResult<StampedModelCall> stamp_model_call(ModelCallWork& work, AdmissionBudget budget) {
  const auto ordinal = work.call_counter;
  if (ordinal == 0 || ordinal == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  }
  if (work.context == nullptr) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Clock));
  const auto clock = read_work_clock(*work.context);
  if (!clock) return std::unexpected(clock.error());

  work.call_counter = ordinal + 1;
  StampedModelCall stamp;
  stamp.identity = work.identity;
  stamp.ordinal = ordinal;
  stamp.clock_ms = *clock;
  stamp.remaining_allowance = work.action_allowance > work.action_count ? work.action_allowance - work.action_count : 0;
  stamp.run_id = work.run_id;
  stamp.context_id = work.context_id;
  stamp.budget = budget;
  stamp.fresh = std::exchange(work.fresh, false);
  return stamp;
}

namespace {

ControllerResult<void> settle_one(const CallRecord& record, CallJournalContext& journal, platform::Clock& clock) {
  auto* settlement = journal.ledger_context;
  if (settlement == nullptr) return std::unexpected(contract_fault());
  if (auto refused = settlement->accept_model_usage(record)) {
    return std::unexpected(ControllerFaultKind::with(FaultKind::ModelAccounting, *refused));
  }
  if (auto refused = settlement->accept_input_usage(record)) {
    return std::unexpected(ControllerFaultKind::with(FaultKind::InputAccounting, *refused));
  }
  if (auto refused = settlement->report_call(record)) {
    return std::unexpected(ControllerFaultKind::with(FaultKind::Supervisor, *refused));
  }
  if (auto fault = settlement->run_progress_step(record)) return std::unexpected(*fault);

  if (!journal.call_start) return std::unexpected(ControllerFaultKind::of(FaultKind::Accounting));
  const auto started = *std::exchange(journal.call_start, std::nullopt);
  const auto since = clock.now() - started;
  if (since.count() < 0) return std::unexpected(contract_fault());
  const auto elapsed = WorkEventJournal::elapsed_ms(since);

  WorkEventBody event{kCallSettledEvent, {}};
  event.payload[0] = record.outcome;
  put_le(event.payload, 1, record.usage.input_tokens);
  put_le(event.payload, 9, record.usage.output_tokens);
  put_le(event.payload, 17, elapsed);
  return push_work_event(*journal.journal, event);
}

}  // namespace

ControllerResult<void> settle_call_records(CallRecords& calls, CallJournalContext* journal, platform::Clock& clock) {
  if (journal == nullptr || !journal->journal) return {};
  while (calls.settled < calls.records.size()) {
    auto settled = settle_one(calls.records[calls.settled], *journal, clock);
    if (!settled) {
      if (!journal->first_fault) journal->first_fault = settled.error();
      return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
    }
    ++calls.settled;
  }
  return {};
}

}  // namespace nomvel::agent_controller
