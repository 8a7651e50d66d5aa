#include "nomvel/agent_controller/settle_waits.hpp"

#include <algorithm>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/recognisers.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kOrdinaryPage = 2;

const ObservationFailure* settle_observation_failure(const ControllerFaultKind& fault) {
  if (!fault.is(FaultKind::Observation)) return nullptr;
  return std::get_if<ObservationFailure>(&fault.detail);
}

bool settle_is_observation(const ControllerFaultKind& fault, ObservationFault kind) {
  const auto* failure = settle_observation_failure(fault);
  return failure != nullptr && failure->fault == kind;
}

// The page runtime answered that its document is still loading.
bool settle_document_loading(const ControllerFaultKind& fault) {
  const auto* failure = settle_observation_failure(fault);
  if (failure == nullptr || failure->fault != ObservationFault::Result || !failure->result) return false;
  const auto& result = *failure->result;
  const auto* runtime = std::get_if<PageRuntimeFault>(&result.detail);
  return result.fault == ObservationResultFault::Runtime && runtime != nullptr &&
         *runtime == PageRuntimeFault::DocumentLoading;
}

ControllerFaultKind settle_not_ready() {
  return ControllerFaultKind::with(FaultKind::Observation, ObservationFailure{ObservationFault::NotReady});
}

bool settle_host_refuses_retries(const AgentRunRegistration& run) {
  return run.external_host && !run.external_host->allows_retries();
}

asio::awaitable<ControllerResult<void>> settle_sleep(milliseconds duration, RunEventPort& events) {
  co_await events.sleep_for(duration);
  co_return ControllerResult<void>{};
}

}  // namespace

ControllerFaultKind settle_run_event(AgentRunRegistration& run, ControllerResult<AgentRuntimeEvent> event) {
  if (!event) return event.error();
  if (auto kept = defer_runtime_event(run, std::move(*event)); !kept) return kept.error();
  return ControllerFaultKind::of(FaultKind::Mailbox);
}

asio::awaitable<ControllerResult<void>> sleep_watching_run_events(AgentRunRegistration& run, RunEventPort& events,
                                                                  milliseconds duration) {
  co_return co_await race_with_run_events(settle_sleep(duration, events), nullptr, run, events);
}

ControllerResult<void> check_page_identity(WorkPagePort& page, const AgentRunRegistration& run) {
  const PageIdentityRecord now = page.page_identity();
  const PageIdentityRecord& registered = run.page;
  if (now.page_identity != registered.page_identity) return std::unexpected(contract_fault());
  if (now.tab_id != registered.tab_id) return std::unexpected(contract_fault());
  if (now.document_identity != registered.document_identity) return std::unexpected(contract_fault());
  if (now.document_text != registered.document_text) return std::unexpected(contract_fault());
  if (now.navigation_identity != registered.navigation_identity) return std::unexpected(contract_fault());
  if (now.navigation_text != registered.navigation_text) return std::unexpected(contract_fault());
  if (now.address != registered.address) return std::unexpected(contract_fault());
  if (now.presentation != registered.presentation) return std::unexpected(contract_fault());
  if (now.page_kind != registered.page_kind) return std::unexpected(contract_fault());
  return {};
}

ControllerResult<void> verify_run_registration(AgentRunRegistration& run, RunEventPort* events) {
  if (events == nullptr) return std::unexpected(contract_fault());
  while (auto event = events->take_pending_event()) {
    if (auto kept = defer_runtime_event(run, std::move(*event)); !kept) return kept;
  }
  const auto answer = events->check_registration(run);
  if (!answer) return std::unexpected(contract_fault());
  if (!*answer) return *answer;
  if (!run.external_host) return {};
  const auto confirmed = run.external_host->confirm_registration();
  if (!confirmed) return std::unexpected(contract_fault());
  return *confirmed;
}

asio::awaitable<ObservationResult> settle_and_observe(StepWaitContext& wait) {
  if (auto state = current_page_state(wait.work); !state) co_return std::unexpected(state.error());
  if (auto logged = push_work_event(wait.journal, WorkEventBody{work_event_kind::kInspection}); !logged) {
    co_return std::unexpected(logged.error());
  }
  if (settle_host_refuses_retries(wait.run)) co_return co_await wait.page.observe_page_for_step();
  if (wait.work.clock == nullptr) co_return std::unexpected(contract_fault());
  platform::Clock& clock = *wait.work.clock;

  const auto start = clock.now();
  milliseconds sleep = kSettleFirstSleep;
  std::uint32_t loading_retries = 0;
  bool timed_out_retried = false;
  for (;;) {
    if (clock.now() - start >= kSettleWaitLimit) co_return std::unexpected(settle_not_ready());
    auto observation = co_await wait.page.observe_page_for_step();
    if (observation) co_return observation;
    const ControllerFaultKind fault = observation.error();
    milliseconds pause{0};
    if (settle_is_observation(fault, ObservationFault::TimedOut) && !timed_out_retried) {
      timed_out_retried = true;
      continue;
    } else if (settle_document_loading(fault)) {
      if (++loading_retries >= kSettleLoadingRetries) co_return std::unexpected(fault);
      pause = kSettleLoadingSleepStep * loading_retries;
    } else if (settle_is_observation(fault, ObservationFault::NotReady)) {
      pause = sleep;
      sleep = std::min(sleep * 2, kSettleLongestSleep);
    } else {
      co_return std::unexpected(fault);
    }
    if (auto slept = co_await sleep_watching_run_events(wait.run, wait.events, pause); !slept) {
      co_return std::unexpected(slept.error());
    }
  }
}

asio::awaitable<ObservationResult> observe_until_page_settles(StepWaitContext& wait) {
  auto first = co_await settle_and_observe(wait);
  if (!first) co_return first;
  PageObservation current = std::move(*first);
  if (wait.work.clock == nullptr) co_return std::unexpected(ControllerFaultKind::of(FaultKind::Deadline));
  platform::Clock& clock = *wait.work.clock;
  auto deadline = clock.now() + kPageSettleLimit;
  if (wait.run.deadline) deadline = std::min(deadline, *wait.run.deadline);
  const bool navigation_pending = wait.page.navigation_pending();

  for (std::size_t next_delay = 0;; ++next_delay) {
    if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
    const bool changed = wait.page.page_changed(current);
    if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) {
      co_return std::unexpected(valid.error());
    }
    const SemanticSnapshot& page = current.snapshot;
    const bool unfinished = changed || page_looks_loading(page) ||
                            (navigation_pending && (snapshot_looks_blank(page) || any_loading_indicator(page)));
    const bool settling = unfinished && classify_page_substance(page) == kOrdinaryPage;
    if (!settling || settle_host_refuses_retries(wait.run) || next_delay >= kPageSettleSchedule.size()) {
      co_return current;
    }
    const milliseconds delay = kPageSettleSchedule[next_delay];
    if (clock.now() + delay >= deadline) co_return current;
    if (auto slept = co_await sleep_watching_run_events(wait.run, wait.events, delay); !slept) {
      co_return std::unexpected(slept.error());
    }
    if (auto valid = wait.page.sync_discovered_work(); !valid) co_return std::unexpected(valid.error());
    auto again = co_await settle_and_observe(wait);
    if (!again) co_return again;
    if (*again != current && !same_observed_page(current, *again)) co_return again;
    current = std::move(*again);
  }
}

}  // namespace nomvel::agent_controller
