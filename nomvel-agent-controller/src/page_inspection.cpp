#include "nomvel/agent_controller/page_inspection.hpp"

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint32_t kInspectionTurnsNeeded = 2;
constexpr std::uint32_t kInspectionCallsNeeded = 2;

ControllerFaultKind inspection_turn_limit() { return ControllerFaultKind::browser(BrowserFault::TurnLimit); }

ControllerResult<void> inspection_journal(StepWaitContext& wait, const WorkEventBody& body) {
  if (auto state = current_page_state(wait.work); !state) return std::unexpected(state.error());
  return push_work_event(wait.journal, body);
}

// The checks every inspection passes before it spends anything, in their order.
ControllerResult<void> inspection_start(StepWaitContext& wait, InspectionPort& port) {
  if (auto same = check_page_identity(wait.page, wait.run); !same) return same;
  if (!port.inspection_enabled()) return std::unexpected(contract_fault());
  if (!port.frame_generation()) return std::unexpected(contract_fault());
  if (const auto stop = check_work_liveness(wait.work)) return std::unexpected(ControllerFaultKind::browser(*stop));
  const InspectionTurns turns = port.turns();
  if (static_cast<std::uint32_t>(turns.allowed) < turns.used + kInspectionTurnsNeeded) {
    return std::unexpected(inspection_turn_limit());
  }
  const auto calls = port.remaining_call_budget();
  if (!calls) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  if (*calls < kInspectionCallsNeeded) return std::unexpected(inspection_turn_limit());
  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) return valid;
  if (auto synced = wait.page.sync_discovered_work(); !synced) return synced;
  WorkEventBody started{work_event_kind::kInspectionEnded};
  started.payload[0] = kInspectionStartedField;
  if (auto logged = inspection_journal(wait, started); !logged) return logged;
  return inspection_journal(wait, WorkEventBody{work_event_kind::kInspection});
}

asio::awaitable<ControllerResult<InspectionOutcome>> inspection_deliver(StepWaitContext& wait, InspectionPort& port,
                                                                        PageObservation observation) {
  auto delivery = co_await port.deliver_observation(observation);
  if (auto* fault = std::get_if<ControllerFaultKind>(&delivery)) co_return std::unexpected(*fault);
  if (auto* event = std::get_if<AgentRuntimeEvent>(&delivery)) {
    if (!port.forward_to_context(std::move(*event))) {
      co_return std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure));
    }
    co_return std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox));
  }
  co_return InspectionOutcome{std::move(observation), false};
}

asio::awaitable<ControllerResult<InspectionOutcome>> inspection_observe(StepWaitContext& wait, InspectionPort& port,
                                                                        std::uint64_t sequence) {
  auto look = co_await port.request_page_observation(sequence);
  if (!look) co_return std::unexpected(look.error());
  if (auto valid = verify_run_registration(wait.run, &wait.events); !valid) co_return std::unexpected(valid.error());
  if (auto same = check_page_identity(wait.page, wait.run); !same) co_return std::unexpected(same.error());
  if (auto state = current_page_state(wait.work); !state) co_return std::unexpected(state.error());
  if (!wait.work.clock_source || !wait.work.clock_source->now_ms()) co_return std::unexpected(contract_fault());
  if (auto encoded = encode_initial_observation(port, look->snapshot); !encoded) {
    co_return std::unexpected(encoded.error());
  }
  if (auto presented = port.confirm_presentation(); !presented) co_return std::unexpected(presented.error());
  if (port.has_work_port()) {
    auto paused = check_step_pause(wait, *look);
    if (!paused) co_return std::unexpected(paused.error());
    if (*paused) co_return InspectionOutcome{std::move(*look), true};
  }
  if (auto synced = wait.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
  if (!port.frame_generation()) co_return std::unexpected(contract_fault());
  if (port.holds_capability(kReadableContentCapability)) port.attach_readable_content(*look);
  co_return co_await inspection_deliver(wait, port, std::move(*look));
}

}  // namespace

ControllerResult<void> encode_initial_observation(InspectionPort& port, const SemanticSnapshot& snapshot) {
  auto encoded = port.observe_snapshot(snapshot);
  if (!encoded) {
    return std::unexpected(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::InitialEncoding, encoded.error())));
  }
  return {};
}

asio::awaitable<ControllerResult<InspectionOutcome>> inspect_page_state(StepWaitContext& wait, InspectionPort& port) {
  if (auto started = inspection_start(wait, port); !started) co_return std::unexpected(started.error());
  if (port.holds_retained_observation()) {
    if (auto retained = port.refresh_retained_observation()) {
      co_return co_await inspection_deliver(wait, port, std::move(*retained));
    }
  }
  const auto sequence = take_supervisor_sequence(wait.run);
  if (!sequence) co_return std::unexpected(sequence.error());
  const PageFrameList frames = port.frame_list();
  if (frames.kind == kFrameListContinuation) co_return std::unexpected(continuation_fault());
  if (frames.frames != 1) co_return std::unexpected(contract_fault());
  co_return co_await inspection_observe(wait, port, *sequence);
}

}  // namespace nomvel::agent_controller
