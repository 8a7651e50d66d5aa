#include "nomvel/agent_controller/work_page_tails.hpp"

#include <algorithm>
#include <array>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

bool observation_retry(const ControllerFaultKind& fault) {
  const auto* observation = std::get_if<ObservationFailure>(&fault.detail);
  if (fault.kind != FaultKind::Observation || observation == nullptr) return false;
  return observation->fault == ObservationFault::NotReady || observation->fault == ObservationFault::Stale ||
         observation->fault == ObservationFault::DocumentReplaced;
}

// A kept mailbox message ends the wait with Mailbox, or Backpressure when there was no room to keep it.
ControllerFaultKind kept_message_fault(WorkPageWaits& waits, const PageEventMessage& message) {
  return ControllerFaultKind::of(waits.push_page_event(message) ? FaultKind::Mailbox : FaultKind::Backpressure);
}

ControllerResult<void> pause_under_watch(WorkPageWaits& waits, std::chrono::milliseconds pause) {
  const auto end = waits.pause_under_watch(pause);
  if (const auto* message = std::get_if<PageEventMessage>(&end))
    return controller_refusal(kept_message_fault(waits, *message));
  if (const auto* fault = std::get_if<ControllerFaultKind>(&end)) return controller_refusal(*fault);
  return {};
}

ControllerResult<WorkObservation> commit_and_observe(WorkTail tail, const WorkStep& step) {
  if (auto committed = commit_current_step(tail.work, step); !committed) return controller_refusal(committed.error());
  return tail.waits.timed_observation();
}

std::uint8_t capped(std::uint32_t count) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(count, 255)); }

ControllerResult<void> journal_decision(ControllerWork& work, bool answered, std::uint8_t code, std::uint32_t count) {
  const std::array<std::uint8_t, 3> payload{static_cast<std::uint8_t>(answered ? 1 : 0), code, capped(count)};
  return journal_work_event(work, work_event_kind::kDecision, payload);
}

// The page clock of the current journal context must answer a reading that does not go back.
ControllerResult<void> read_page_clock(ControllerWork& work) {
  auto journal = current_page_state(work);
  if (!journal) return controller_refusal(journal.error());
  auto& context = journal->get();
  const auto now = context.page_clock ? context.page_clock->now_ms() : std::nullopt;
  if (!now || (context.page_clock_ms && *now < *context.page_clock_ms)) return controller_refusal(contract_fault());
  context.page_clock_ms = now;
  return {};
}

ClickAdmission click_admission(std::uint16_t node, std::chrono::milliseconds quiet) {
  return ClickAdmission{
      node, EffectClass::Read, ClickWait::MutationQuiet, quiet, ClickVerification::PageChanged, kClickSettleBudget};
}

}  // namespace

std::size_t snapshot_node_count(const SemanticSnapshot& snapshot) {
  std::size_t count = 0;
  for (const auto& frame : snapshot.frames) count += frame.nodes.size();
  return count;
}

ControllerFaultKind assembly_fault(const AssemblyFailure& failure) {
  if (const auto* contract = std::get_if<AssemblyContract>(&failure)) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestContract, contract->field));
  }
  if (std::holds_alternative<AssemblyEncoding>(failure)) {
    return ControllerFaultKind::browser(BrowserFault::RequestEncoding);
  }
  if (const auto* policy = std::get_if<AssemblyPolicy>(&failure)) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, policy->reason));
  }
  return ControllerFaultKind::browser(BrowserFault::Authority);
}

ControllerResult<void> journal_work_event(ControllerWork& work, std::uint8_t kind,
                                          std::span<const std::uint8_t> payload) {
  auto journal = current_page_state(work);
  if (!journal) return controller_refusal(journal.error());
  auto& context = journal->get();
  WorkEventBody body{.kind = kind, .payload = {}};
  std::copy_n(payload.begin(), std::min(payload.size(), body.payload.size()), body.payload.begin());
  const auto pushed = context.report.journal ? push_work_event(*context.report.journal, body)
                                             : ControllerResult<void>(std::unexpected(contract_fault()));
  if (pushed) return {};
  if (!context.first_fault) context.first_fault = pushed.error();
  return controller_refusal(ControllerFaultKind::browser(BrowserFault::Journal));
}

ControllerResult<void> journal_tool_event(ControllerWork& work, BrowserOperationKind tool) {
  const std::array<std::uint8_t, 1> payload{static_cast<std::uint8_t>(tool)};
  return journal_work_event(work, work_event_kind::kInspectionEnded, payload);
}

ControllerResult<StepState> wait_for_observation(WorkTail tail, const WorkStep& step, StepState state) {
  if (!tail.waits.has_document_handle()) return state;
  const auto ack = tail.waits.top_frame_observation_ack(state);
  if (!ack) return state;
  state.kept_ack = ack;
  if (tail.work.services == nullptr) return controller_refusal(contract_fault());
  if (auto checked = tail.work.services->check_context_and_store_clock(); !checked)
    return controller_refusal(checked.error());
  if (auto committed = commit_current_step(tail.work, step); !committed) return controller_refusal(committed.error());
  if (auto journalled = journal_work_event(tail.work, work_event_kind::kInspection); !journalled) {
    return controller_refusal(journalled.error());
  }
  auto read = tail.waits.request_from_executor(observation_read_limits(tail.work), *ack);
  if (!read) {
    if (read.error().is(FaultKind::InspectionAnchorLost)) return state;
    if (!observation_retry(read.error())) return controller_refusal(read.error());
    read = tail.waits.full_observation();
    if (!read) return controller_refusal(read.error());
  }
  // A listing that shrank while one counted element is still to be covered keeps the fuller observation.
  const auto& first = tail.work.binding.definition.first;
  if (first && first->list.size() == 1 && first->list[0].count >= 0 && first->list[0].second_count > 1 &&
      state.observation && state.observation->snapshot && read->snapshot &&
      snapshot_node_count(*read->snapshot) < snapshot_node_count(*state.observation->snapshot)) {
    return state;
  }
  state.observation = std::move(*read);
  return state;
}

ControllerResult<WorkObservation> click_named_node(WorkTail tail, const WorkStep& step, std::uint16_t node) {
  const auto admission = click_admission(node, kNamedClickQuiet);
  if (!tail.waits.check_action_against_node(admission)) return controller_refusal(contract_fault());
  tail.work.busy = true;
  tail.port.set_busy(true);
  auto settled = tail.waits.settle_executor_action(admission);
  tail.work.busy = false;
  tail.port.set_busy(false);
  if (!settled) return controller_refusal(settled.error());
  if (settled->observation) return std::move(*settled->observation);
  return commit_and_observe(tail, step);
}

ControllerResult<WorkObservation> click_round_with_journal(WorkTail tail, const WorkStep& step, std::uint16_t node) {
  const auto admission = click_admission(node, kRoundClickQuiet);
  if (!tail.waits.check_action_against_node(admission)) return controller_refusal(contract_fault());
  if (auto journalled = journal_work_event(tail.work, work_event_kind::kClickRound); !journalled) {
    return controller_refusal(journalled.error());
  }
  if (auto settled = tail.waits.settle_executor_action(admission); !settled) return controller_refusal(settled.error());
  if (auto paused = pause_under_watch(tail.waits, kClickRoundPause); !paused) return controller_refusal(paused.error());
  return commit_and_observe(tail, step);
}

ControllerResult<std::optional<WorkObservation>> run_click_loop(WorkTail tail, const WorkStep& step) {
  if (!tail.work.binding.definition.first) return std::optional<WorkObservation>{};
  auto latest = commit_and_observe(tail, step);
  if (!latest) return controller_refusal(latest.error());
  bool committed_after_known_app = false;
  for (int round = 0; round < kClickLoopRounds; ++round) {
    const auto node = tail.port.next_click_node(*latest);
    if (!node) return controller_refusal(node.error());
    if (*node) {
      latest = click_round_with_journal(tail, step, **node);
      if (!latest) return controller_refusal(latest.error());
    }
    auto app = tail.waits.read_known_app(*latest);
    if (!app) return controller_refusal(app.error());
    if (*app) return std::move(*app);
    if (!*node && committed_after_known_app) return std::optional<WorkObservation>{};
    latest = commit_and_observe(tail, step);
    if (!latest) return controller_refusal(latest.error());
    committed_after_known_app = true;
  }
  return std::optional<WorkObservation>{};
}

ControllerResult<WorkObservation> run_read_decision_tail(WorkTail tail, const WorkStep& step, WorkObservation latest) {
  auto& work = tail.work;
  if (!work.binding.definition.first) return controller_refusal(contract_fault());
  for (int round = 0; round < kReadyRounds; ++round) {
    const auto ready = tail.port.page_has_what_task_needs(latest);
    if (!ready) return controller_refusal(ready.error());
    if (*ready) break;
    // A pause that would outlast the work goes straight on to the decision.
    if (work.context.deadline && work.context.clock != nullptr &&
        work.context.clock->now() + kReadyRoundPause >= *work.context.deadline) {
      break;
    }
    if (auto paused = pause_under_watch(tail.waits, kReadyRoundPause); !paused)
      return controller_refusal(paused.error());
    auto observed = tail.waits.timed_observation();
    if (!observed) return controller_refusal(observed.error());
    latest = std::move(*observed);
  }
  if (auto closed = tail.port.close_ready_rounds(latest); !closed) return controller_refusal(closed.error());
  if (auto committed = commit_current_step(work, step); !committed) return controller_refusal(committed.error());
  if (auto clock = read_page_clock(work); !clock) return controller_refusal(clock.error());
  if (!work.page_record) return controller_refusal(contract_fault());
  const auto decision = tail.waits.run_read_decision(latest, *work.binding.definition.first);
  if (!decision) return controller_refusal(contract_fault());
  if (auto outcome = check_step_outcome(work, step); !outcome) return controller_refusal(outcome.error());
  if (auto journalled = journal_decision(work, false, kReadDecisionCode, decision->questions); !journalled) {
    return controller_refusal(journalled.error());
  }
  if (auto call = tail.waits.run_read_decision_call(*decision); !call) return controller_refusal(call.error());
  return latest;
}

ControllerResult<bool> run_rows_decision_tail(WorkTail tail, const WorkStep& step,
                                              std::span<const std::uint8_t> request_kinds, std::uint32_t count) {
  auto& work = tail.work;
  if (auto committed = commit_current_step(work, step); !committed) return controller_refusal(committed.error());
  std::optional<ChallengeAnswer> answer;
  if (std::ranges::find(request_kinds, std::uint8_t{3}) != request_kinds.end()) {
    if (!work.page_record) return controller_refusal(contract_fault());
    const auto end = tail.waits.decide_page_challenge_under_watch();
    if (const auto* answered = std::get_if<ChallengeAnswer>(&end)) {
      answer = *answered;
    } else {
      // The watch ended the wait first: the decision's call must not go on without a reader.
      tail.waits.signal_run_cancellation();
      if (const auto* message = std::get_if<PageEventMessage>(&end)) {
        return controller_refusal(kept_message_fault(tail.waits, *message));
      }
      return controller_refusal(std::get<ControllerFaultKind>(end));
    }
  }
  if (!work.page_record) return controller_refusal(contract_fault());
  const auto rows = tail.waits.choose_record_rows(answer);
  const auto code = rows.read ? kReadDecisionCode : rows.code;
  if (auto journalled = journal_decision(work, answer.has_value(), code, count); !journalled) {
    return controller_refusal(journalled.error());
  }
  if (!rows.read) return false;
  if (auto call = tail.waits.run_read_decision_call(*rows.read); !call) return controller_refusal(call.error());
  return true;
}

ControllerResult<BrowsingTurnEnd> run_wait_tool_turn(WorkTail tail, const ToolCall& call, TurnCounter turns) {
  auto& work = tail.work;
  if (const auto stop = check_work_liveness(work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  if (turns.used >= turns.limit) return controller_refusal(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  if (!tail.waits.route_supports(BrowserOperationKind::Wait) || call.tool != BrowserOperationKind::Wait) {
    return controller_refusal(ControllerFaultKind::browser(
        BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Wait)));
  }
  if (work.journals && work.journals->page) {
    if (auto journalled = journal_tool_event(work, BrowserOperationKind::Wait); !journalled) {
      return controller_refusal(journalled.error());
    }
  }
  if (auto rendered = tail.waits.render_observation_for_model(); !rendered) {
    return controller_refusal(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::InitialEncoding, rendered.error())));
  }
  if (auto admitted = tail.waits.admit_controller_model_call(); !admitted) return controller_refusal(admitted.error());
  if (auto assembled = tail.waits.assemble_tool_result(call); !assembled) {
    return controller_refusal(assembly_fault(assembled.error()));
  }
  return tail.waits.run_browsing_turn();
}

}  // namespace nomvel::agent_controller
