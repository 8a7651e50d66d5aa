#include "nomvel/agent_controller/retained.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind fault_of(FaultKind kind) { return ControllerFaultKind::of(kind); }

// The earlier of `limit` and now plus `span`; `limit` alone when the sum cannot be represented.
Clock::time_point capped_deadline(Clock::time_point now, ClockDuration span, Clock::time_point limit) {
  if (now > Clock::time_point::max() - span) return limit;
  return std::min(limit, now + span);
}

// How an event that won the wait ends it: a message is kept for the step loop, a cancel or expiry reruns the
// context check, and everything ends with Mailbox unless that failed.
ControllerFaultKind end_wait_with_event(PageWork& work, const WorkContextEvent& event) {
  switch (event.kind) {
    case WorkContextEvent::Kind::Message:
      if (auto pushed = push_page_event(*work.page, event); !pushed) return pushed.error();
      break;
    case WorkContextEvent::Kind::Cancelled:
    case WorkContextEvent::Kind::Expired:
      if (auto fault = work.context->check_context_and_store_clock()) return *fault;
      break;
    case WorkContextEvent::Kind::Empty:
      break;
  }
  return fault_of(FaultKind::Mailbox);
}

// The ordered race of both executor waits: the context's event first, then the executor (read through `take`,
// which answers its record, nothing yet, or a fault), then the deadline.
template <class Take>
asio::awaitable<ControllerResult<ExecutorRecord>> race_executor(PageWork& work, Clock::time_point deadline, Take take) {
  auto& context = *work.context;
  for (;;) {
    if (auto event = context.poll_context_event()) co_return std::unexpected(end_wait_with_event(work, *event));
    auto taken = take();
    if (!taken) co_return std::unexpected(taken.error());
    if (*taken) co_return **taken;
    if (context.clock().now() >= deadline) co_return std::unexpected(fault_of(FaultKind::Deadline));
    co_await context.wait_for_wake(deadline);
  }
}

}  // namespace

ControllerResult<void> push_page_event(PageRecord& record, WorkContextEvent event) { return record.events.push(event); }

// ---- Forwarding ---------------------------------------------------------------------------------------------

PortAnswer send_port_command(const std::shared_ptr<AgentContextPort>& port, PortCommandRecord record) {
  if (!port) return PortAnswer{kNoAgentContextPort, 0};
  return port->command(std::move(record));
}

std::uint8_t send_port_action(const std::shared_ptr<AgentContextPort>& port, PreparedActionDispatch dispatch,
                              PortSinkBox sink) {
  if (!port) return kNoAgentContextPort;
  return port->prepared_action(std::move(dispatch), std::move(sink));
}

std::uint8_t send_port_request(const std::shared_ptr<AgentContextPort>& port, PortRequest request, PortSinkBox sink) {
  if (!port) return kNoAgentContextPort;
  return port->request(std::move(request), std::move(sink));
}

ControllerResult<std::uint8_t> notify_port_sequence(const std::shared_ptr<AgentContextPort>& port,
                                                    std::uint64_t sequence) {
  if (!port) return std::unexpected(contract_fault());
  return port->sequence_notice(sequence);
}

// ---- Waker and waits ----------------------------------------------------------------------------------------

std::optional<ControllerFaultKind> attach_executor_waker(PageWork& work) {
  if (work.main_state == kTerminalState) return contract_fault();
  if (!work.page || !work.page->executor) return contract_fault();
  return work.page->executor->register_waker(work.context->task_waker());
}

asio::awaitable<ControllerResult<ExecutorRecord>> request_from_executor(PageWork& work, ExecutorRequest request) {
  if (auto fault = work.context->check_context_and_store_clock()) co_return std::unexpected(*fault);
  auto& page = *work.page;
  if (!page.clock) co_return std::unexpected(contract_fault());
  if (!page.executor) co_return std::unexpected(contract_fault());
  const auto reading = page.clock->read();
  if (!reading) co_return std::unexpected(contract_fault());

  auto& executor = *page.executor;
  const auto sent = request.addressed ? executor.addressed_request(request.addressed->text, request.addressed->value,
                                                                   request.addressed->body, request.header, *reading)
                                      : executor.plain_request(request.header, *reading);
  if (sent) co_return std::unexpected(*sent);

  const auto deadline = capped_deadline(work.context->clock().now(), kExecutorWaitCap, page.deadline);
  co_return co_await race_executor(work, deadline, [&]() -> ControllerResult<std::optional<ExecutorRecord>> {
    const auto now = page.clock->read();
    if (!now) return std::unexpected(contract_fault());
    if (auto fault = executor.check_clock(*now)) return std::unexpected(*fault);
    return executor.take_request_result(*now);
  });
}

asio::awaitable<ControllerResult<ExecutorRecord>> wait_executor_completion(PageWork& work, CompletionMode mode,
                                                                           std::optional<std::uint64_t> due) {
  if (auto fault = work.context->context_stop_cause()) co_return std::unexpected(*fault);
  auto& page = *work.page;
  if (!page.clock) co_return std::unexpected(contract_fault());
  if (!page.executor) co_return std::unexpected(contract_fault());

  const auto now = work.context->clock().now();
  Clock::time_point deadline;
  if (due) {
    const auto reading = page.clock->read();
    if (!reading) co_return std::unexpected(contract_fault());
    const std::uint64_t remaining_ms = *due > *reading ? *due - *reading : 0;
    // The due instant in the clock's own ticks; a sum the clock cannot hold is a broken due time.
    constexpr auto kTicksPerMs = std::chrono::duration_cast<ClockDuration>(std::chrono::milliseconds(1)).count();
    ClockDuration::rep remaining_ticks = 0;
    ClockDuration::rep due_ticks = 0;
    if (remaining_ms > static_cast<std::uint64_t>(std::numeric_limits<ClockDuration::rep>::max()) ||
        __builtin_mul_overflow(static_cast<ClockDuration::rep>(remaining_ms), kTicksPerMs, &remaining_ticks) ||
        __builtin_add_overflow(now.time_since_epoch().count(), remaining_ticks, &due_ticks)) {
      co_return std::unexpected(contract_fault());
    }
    deadline = std::min(page.deadline, Clock::time_point(ClockDuration(due_ticks)));
  } else {
    deadline = capped_deadline(now, kExecutorWaitCap, page.deadline);
  }

  auto& executor = *page.executor;
  co_return co_await race_executor(work, deadline, [&]() -> ControllerResult<std::optional<ExecutorRecord>> {
    const auto reading = page.clock->read();
    if (!reading) return std::unexpected(contract_fault());
    return mode == CompletionMode::Action ? executor.take_action_completion(*reading)
                                          : executor.take_navigation_completion(*reading);
  });
}

// ---- Retained records ---------------------------------------------------------------------------------------

std::optional<ControllerFaultKind> check_retained_identity(const RetainedWorkRecord& record,
                                                           PageActionExecutor& executor) {
  if ((record.present & 1) == 0) return contract_fault();
  const auto page = executor.current_page_state();
  if (record.work_identity != page.work_identity || page.current_identifier == record.identifier_at_retention ||
      page.current_identifier != page.second_identifier) {
    return contract_fault();
  }
  return std::nullopt;
}

std::expected<RetainedWindow, WindowRefusal> find_retained_window(const RetainedPageCandidate& candidate,
                                                                  const RetainedGrantTable& table) {
  if (candidate.identity != table.identity) return std::unexpected(WindowRefusal::KeyMismatch);
  if (std::find(table.admitted.begin(), table.admitted.end(), candidate.pair) == table.admitted.end()) {
    return std::unexpected(WindowRefusal::NotAdmitted);
  }
  if (candidate.clock <= table.lower_clock || candidate.clock > table.upper_clock) {
    return std::unexpected(WindowRefusal::OutsideWindow);
  }
  return RetainedWindow{table.identity, table.lower_clock, table.upper_clock, candidate};
}

namespace {

const GrantTableEntry* find_entry_by_id_pair(const RetainedGrantTable& table, GrantKey key) {
  const auto found = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                      [](const GrantTableEntry& entry, GrantKey k) { return entry.key < k; });
  if (found == table.entries.end() || found->key != key) return nullptr;
  return &*found;
}

}  // namespace

ControllerResult<ResumedWork> resume_retained_work(RetainedWorkRecord& record, PageActionExecutor& executor,
                                                   RetainedResumeServices& services) {
  const auto reading = record.clock ? record.clock->read() : std::nullopt;
  if (!reading) return std::unexpected(contract_fault());
  const auto r = *reading;
  if (auto fault = executor.check_clock(r)) return std::unexpected(*fault);
  const auto page = executor.current_page_state();

  const bool same_address =
      page.address == record.address || (record.match_mode >= kSiteRootMatchMode && page.linked_address &&
                                         page.address == services.web_origin_root(*page.linked_address));
  if (!same_address || page.work_identity != record.work_identity || page.page_value != record.page_value ||
      page.second_text != record.second_text || page.match_mode != record.match_mode ||
      page.page_flag != record.page_flag || !page.linked_address ||
      !services.urls_match_by_rule(record.match_mode, record.second_text, *page.linked_address)) {
    return std::unexpected(contract_fault());
  }

  auto seed = services.rebuild_step_seed(record);
  if (!seed) return std::unexpected(seed.error());
  if (seed->marker != page.seed_marker) return std::unexpected(contract_fault());

  const auto* grant = find_entry_by_id_pair(record.grants, record.grants.work_key);
  if (grant == nullptr) return std::unexpected(contract_fault());
  const auto d = page.due_clock;
  if (d <= r || d > grant->upper_clock) return std::unexpected(contract_fault());

  // The page is due D − R page-clock milliseconds from now; the retained deadline never moves later.
  const auto now = services.clock().now();
  const auto span = std::chrono::milliseconds(std::min<std::uint64_t>(
      d - r, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count()));
  record.deadline = capped_deadline(now, span, record.deadline);

  using TokenState = RunCancellationToken::State;
  const auto token = record.cancellation ? record.cancellation->state() : TokenState::Broken;
  if (token == TokenState::Broken) return std::unexpected(contract_fault());
  if (token != TokenState::Live) return std::unexpected(contract_fault());

  const RetainedPageCandidate candidate{page.page_identity, page.identifier_pair, r};
  auto window = find_retained_window(candidate, record.grants);
  if (!window) return std::unexpected(contract_fault());

  auto rebuilt = services.rebuild_work(record, *window);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  return ResumedWork{std::move(*rebuilt), record.deadline};
}

// ---- Settle -------------------------------------------------------------------------------------------------

asio::awaitable<std::optional<ControllerFaultKind>> settle_retained_work(PageWork& work,
                                                                         std::optional<Clock::time_point> stop) {
  if (work.main_state == kTerminalState) co_return contract_fault();
  if (work.page_part_state != kTerminalState || work.executor_mode != kRetainedExecutorMode) {
    co_return contract_fault();
  }

  StepRecord record;
  bool replaced_initial = false;
  if (stop) {
    if (!work.stored_fault) co_return contract_fault();
    record = StepRecord{StepRecord::Kind::Stopped, 0, work.stored_fault};
  } else {
    record = work.pending_step.value_or(StepRecord{});
    replaced_initial = is_initial_step_record(record);
    if (!(replaced_initial && record.counter == 0) && !work.pending_hint) co_return contract_fault();
    if (auto fault = work.context->check_context_and_store_clock()) co_return *fault;
  }

  if (auto fault = work.context->close_context_once()) co_return *fault;
  auto& page = *work.page;
  const auto deadline = stop.value_or(page.deadline);
  if (!page.clock) co_return contract_fault();
  if (!page.executor) co_return contract_fault();

  if (!page.parked) {
    for (;;) {
      const auto reading = page.clock->read();
      if (!reading) co_return contract_fault();
      auto report = page.executor->take_settle_report(*reading);
      if (!report) co_return report.error();
      if (*report) {
        page.parked = ParkedCompletion{*reading, **report};
        break;
      }
      if (work.context->clock().now() >= deadline) co_return fault_of(FaultKind::Deadline);
      co_await work.context->wait_for_wake(deadline);
    }
  }

  if (!work.payload) co_return contract_fault();
  auto check = work.continuation->check_work_continuation(std::move(work.payload), record);
  if (!check.goes_on) {
    work.payload = std::move(check.work);
    if (check.fault) co_return *check.fault;
    co_return contract_fault();
  }

  if (!stop) work.pending_step.reset();
  std::optional<Clock::time_point> continuation_deadline;
  if (stop) {
    continuation_deadline = stop;
  } else if (replaced_initial) {
    continuation_deadline = page.deadline;
  }
  co_return co_await work.continuation->run_work_continuation(std::move(check.work), record, continuation_deadline);
}

}  // namespace nomvel::agent_controller
