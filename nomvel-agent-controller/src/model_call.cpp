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

// ---- The call ------------------------------------------------------------------------------------------------

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind browser(BrowserFault fault) { return ControllerFaultKind::browser(fault); }

// The call in flight, owned by the running call: whatever ends the call, and above all a step dropped by the
// context watch while the stream runs, the stream is closed, the slot emptied, the mapping the call derived
// cleared and, unless the call finished, its request given back to the ledger, so the work's next call is not
// refused for a call nobody waits for any more.
class InFlightCall {
 public:
  InFlightCall(ModelCallSlots& work, std::unique_ptr<ProviderCall> call, PreparedModelRequest request)
      : work_(work), call_(std::move(call)), request_(std::move(request)) {
    work_.in_flight = call_.get();
  }
  InFlightCall(const InFlightCall&) = delete;
  InFlightCall& operator=(const InFlightCall&) = delete;
  ~InFlightCall() {
    if (!call_) return;
    call_->close();
    if (work_.in_flight == call_.get()) work_.in_flight = nullptr;
    if (derived_mapping_) work_.pending_mapping.reset();
    if (!finished_) work_.transport->retire_request(std::move(request_));
  }

  ProviderCall& call() { return *call_; }
  const PreparedModelRequest& request() const { return request_; }
  void derived_mapping() { derived_mapping_ = true; }
  // The stream ended: the call leaves the slot, and the mapping it derived stays for the step that expects it.
  void take_out() {
    finished_ = true;
    derived_mapping_ = false;
    if (work_.in_flight == call_.get()) work_.in_flight = nullptr;
  }

 private:
  ModelCallSlots& work_;
  std::unique_ptr<ProviderCall> call_;
  PreparedModelRequest request_;
  bool derived_mapping_ = false;
  bool finished_ = false;
};

ControllerResult<void> journal_event(CallJournalContext* journal, const WorkEventBody& event) {
  if (journal == nullptr || !journal->journal) return {};
  if (!push_work_event(*journal->journal, event)) return std::unexpected(browser(BrowserFault::Journal));
  return {};
}

ControllerResult<void> journal_call_start(ModelCallSlots& work, const PreparedModelRequest& request) {
  if (work.journal == nullptr) return {};
  WorkEventBody event{kCallStartedEvent, {}};
  std::copy(request.identity.begin(), request.identity.end(), event.payload.begin());
  put_le(event.payload, 16, static_cast<std::uint64_t>(request.body.size()));
  if (auto journalled = journal_event(work.journal, event); !journalled) return journalled;
  work.journal->call_start = work.clock->now();
  return {};
}

ControllerResult<void> journal_stream(CallJournalContext* journal, const StreamReport& report) {
  if (report.count != 0 || report.second_count != 0) {
    WorkEventBody counts{kStreamCountsEvent, {}};
    put_le(counts.payload, 0, report.count);
    put_le(counts.payload, 4, report.second_count);
    if (auto journalled = journal_event(journal, counts); !journalled) return journalled;
  }
  if (report.outcome_code != 0) {
    WorkEventBody outcome{kStreamOutcomeEvent, {}};
    outcome.payload[0] = report.outcome_code;
    if (auto journalled = journal_event(journal, outcome); !journalled) return journalled;
  }
  WorkEventBody notices{kStreamNoticesEvent, {}};
  std::size_t listed = 0;
  for (const auto& notice : report.notices) {
    if (notice.code == kNoticeEndsList || listed == kStreamNoticesJournalled) break;
    if (notice.code == kNoticeSkipped) continue;
    notices.payload[3 * listed] = notice.code;
    put_le(notices.payload, 3 * listed + 1, notice.value);
    ++listed;
  }
  if (listed == 0) return {};
  notices.payload[3 * kStreamNoticesJournalled] = static_cast<std::uint8_t>(listed);
  return journal_event(journal, notices);
}

}  // namespace

ControllerResult<std::vector<std::uint8_t>> conclude_model_call(ProviderTurnOutcome turn, const StampedModelCall& stamp,
                                                                CallRecords& calls) {
  CallRecord record;
  record.usage = turn.usage;
  record.stamp = stamp;
  record.response_identity = turn.response_identity;
  record.outcome = turn.failure ? kCallFailed : 0;
  calls.records.push_back(record);
  if (turn.failure) {
    const auto [stage, error] = *turn.failure;
    const auto kind = stage == TurnFailureStage::BeforeDispatch ? BrowserFault::PreDispatchTerminal
                      : stage == TurnFailureStage::Counting     ? BrowserFault::CountTerminal
                                                                : BrowserFault::ModelTerminal;
    return std::unexpected(ControllerFaultKind::browser(BrowserFaultKind::with(kind, error)));
  }
  return std::move(turn.output);
}

asio::awaitable<ControllerResult<ModelCallAnswer>> run_controller_model_call(PreparedModelRequest request,
                                                                             StampedModelCall stamp,
                                                                             ModelCallSlots& work,
                                                                             bool expects_mapping) {
  const auto started = work.clock->now();
  const auto refuse = [&](ControllerFaultKind fault) -> ControllerResult<ModelCallAnswer> {
    work.transport->retire_request(std::move(request));
    return std::unexpected(fault);
  };
  if (auto stop = check_work_liveness(*work.context)) co_return refuse(ControllerFaultKind::browser(*stop));
  if (work.turns_used >= work.turn_limit) co_return refuse(browser(BrowserFault::TurnLimit));
  if (work.in_flight != nullptr || work.action_pending || work.pending_mapping) {
    co_return refuse(browser(BrowserFault::Transport));
  }
  if (work.continuation_state == ContinuationState::Closed) co_return refuse(browser(BrowserFault::Cancelled));

  ++work.turns_used;
  auto started_call = work.transport->start_turn(
      request, work.continuation_state == ContinuationState::Open ? &work.continuation : nullptr);
  if (!started_call) co_return refuse(browser(BrowserFault::Authority));
  InFlightCall call(work, std::move(started_call), std::move(request));

  if (expects_mapping) {
    auto mapping = work.transport->derive_pending_mapping(call.call(), call.request());
    if (!mapping) {
      co_return std::unexpected(
          ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Extraction, mapping.error())));
    }
    work.pending_mapping = *mapping;
    call.derived_mapping();
  }
  if (auto journalled = journal_call_start(work, call.request()); !journalled) {
    co_return std::unexpected(journalled.error());
  }

  const auto deadline = work.context->deadline.value_or(platform::Clock::time_point::max());
  auto end = co_await call.call().stream(deadline);
  call.take_out();
  if (auto journalled = journal_stream(work.journal, end.report); !journalled) {
    co_return std::unexpected(journalled.error());
  }
  if (!end.turn) co_return std::unexpected(end.turn.error());

  auto output = conclude_model_call(std::move(*end.turn), stamp, work.calls);
  if (!output) co_return std::unexpected(output.error());
  if (auto settled = settle_call_records(work.calls, work.journal, *work.clock); !settled) {
    co_return std::unexpected(settled.error());
  }
  co_return ModelCallAnswer{std::move(*output), work.clock->now() - started};
}

}  // namespace nomvel::agent_controller
