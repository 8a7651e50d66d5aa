#include "nomvel/agent_controller/decision_turn.hpp"

#include <algorithm>
#include <array>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint8_t kLookRetryLimit = 2;  // proposals that retry a look stop once the count passes it

void saturating_add(std::uint8_t& count) {
  if (count < 255) ++count;
}

ControllerFaultKind decision_fault(FaultKind kind, DecisionFault fault) {
  return ControllerFaultKind::with(kind, fault);
}

// What the turn keeps across its steps.
struct Scratch {
  StepState state;
  bool wall_handled = false;
  bool candidate_offered = false;
  bool more_below = false;
  bool local_only = false;
  std::optional<RetainedLook> action_look;
  std::optional<RetainedLook> pending_action_look;
  std::optional<RetainedLook> scroll_look;
  std::optional<RetainedLook> pending_scroll_look;
};

bool offered(const DecisionAnswers& answers, std::uint16_t node) {
  return node != 0 && std::ranges::find(answers.offered, node) != answers.offered.end();
}

DecisionProposal first_offered_node(const DecisionAnswers& answers, std::uint64_t ack) {
  if (answers.ack != ack) return {ack, proposal_kind::kMismatch, 0};
  if (answers.offered.empty()) return {ack, proposal_kind::kNone, 0};
  return {ack, proposal_kind::kScroll, answers.offered.front()};
}

DecisionProposal wall_proposal(DecisionTurnServices& services, const DecisionAnswers& answers, std::uint64_t ack) {
  if (answers.ack != ack) return {ack, proposal_kind::kMismatch, 0};
  if (answers.wall != "cookie") return {ack, proposal_kind::kNone, 0};
  const auto consent = services.locate_consent_control();
  if (consent == 0) return {ack, proposal_kind::kNone, 0};
  if (!offered(answers, consent)) return {ack, proposal_kind::kMismatch, 0};
  return {ack, proposal_kind::kClick, consent};
}

DecisionProposal candidate_proposal(const CandidateOffer& offer, const DecisionAnswers& answers, std::uint64_t ack) {
  if (answers.ack != ack) return {ack, proposal_kind::kMismatch, 0};
  const bool kind_accepted = offer.kind == proposal_kind::kClick || offer.kind == proposal_kind::kScroll;
  if (!kind_accepted || !offered(answers, offer.node)) return {ack, proposal_kind::kNone, 0};
  return {ack, offer.kind, offer.node};
}

std::uint64_t current_ack(const StepState& state) { return state.observation ? state.observation->ack : 0; }

// The opening event: the turn's position, the dialogs of the look (saturating) and whether its status is 9.
ControllerResult<void> journal_opening(ControllerWork& work, const DecisionTurnPage* page, const StepState& state) {
  std::size_t dialogs = 0;
  std::uint8_t status_nine = 0;
  if (state.observation && state.observation->snapshot) {
    for (const auto& frame : state.observation->snapshot->frames) {
      dialogs += std::ranges::count(frame.nodes, SnapshotRole::dialog, &SnapshotNode::role);
    }
    status_nine = state.observation->look_status == 9 ? 1 : 0;
  }
  const std::array<std::uint8_t, 3> payload{page != nullptr ? page->position : std::uint8_t{0},
                                            static_cast<std::uint8_t>(std::min<std::size_t>(dialogs, 255)),
                                            status_nine};
  return journal_work_event(work, work_event_kind::kDecisionTurnOpened, payload);
}

// Fewer than three calls left is an ordinary state, in which the turn makes no wall or operation proposal; only a
// refusal of the ledger's own authority is a broken contract.
ControllerResult<bool> proposal_budget_left(DecisionTurnServices& services) {
  const auto left = services.remaining_call_budget();
  if (left) return *left >= kProposalCallReserve;
  if (left.error() == PolicyFault::Budget) return false;
  return controller_refusal(contract_fault());
}

}  // namespace

std::uint8_t send_port_dispatch(AgentContextPort* port, DispatchRecord record) {
  if (port == nullptr) return kNoAgentContextPort;  // the record's texts go with it
  return port->send_dispatch(std::move(record));
}

ControllerResult<std::uint64_t> page_clock_checked(DecisionTurn turn) {
  if (turn.page == nullptr) return controller_refusal(contract_fault());
  return read_work_clock(turn.work.context);
}

ControllerResult<void> read_turn_captures(DecisionTurn turn) {
  if (turn.page == nullptr) return controller_refusal(contract_fault());
  if (!turn.page->read_request) return {};
  if (const auto stop = check_work_liveness(turn.work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  const bool rows = turn.page->record_rows_request;
  const auto fragment = turn.services.read_observation_bounded(rows ? kRowsCaptureReadBytes : kCaptureReadBytes,
                                                               rows ? kRowsCaptureReadEntries : kCaptureReadEntries);
  if (!fragment) return controller_refusal(fragment.error());
  if (const auto verdict = turn.services.read_retained_captures(*fragment)) {
    return controller_refusal(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, *verdict)));
  }
  return {};
}

ControllerResult<StepState> run_read_decision_call(DecisionTurn turn, const BoxedReadCall& call, StepState state) {
  if (auto journalled = journal_tool_event(turn.work, BrowserOperationKind::Extract); !journalled) {
    return controller_refusal(journalled.error());
  }
  if (turn.page == nullptr) return controller_refusal(contract_fault());
  const auto end = turn.services.map_read_decision_watched(call);
  if (!std::holds_alternative<ReadCallAnswer>(end)) {
    turn.services.signal_run_cancellation();
    if (const auto* fault = std::get_if<ControllerFaultKind>(&end)) return controller_refusal(*fault);
    const bool kept = turn.services.push_page_event(std::get<PageEventMessage>(end));
    return controller_refusal(ControllerFaultKind::of(kept ? FaultKind::Mailbox : FaultKind::Backpressure));
  }
  const auto consumed = turn.services.consume_read_answer(std::get<ReadCallAnswer>(end));
  if (!consumed) return controller_refusal(consumed.error());
  if (consumed->kind != 3) return controller_refusal(contract_fault());
  auto rows = turn.services.collect_extraction_rows(*consumed);
  if (rows.empty()) return controller_refusal(contract_fault());
  turn.page->rows = std::move(rows);
  return state;
}

ControllerResult<StepState> run_decision_turn(DecisionTurn turn, const WorkStep& step, StepState state) {
  auto& work = turn.work;
  auto& services = turn.services;
  Scratch scratch;
  scratch.state = std::move(state);
  const auto current = [&]() -> ControllerResult<StepState> { return scratch.state; };

  if (auto bound = check_page_binding(work); !bound) return controller_refusal(bound.error());
  if (work.services == nullptr) return controller_refusal(contract_fault());
  if (auto checked = work.services->check_context_and_store_clock(); !checked)
    return controller_refusal(checked.error());
  if (auto journal = current_page_state(work); !journal) return controller_refusal(journal.error());
  if (auto opened = journal_opening(work, turn.page, scratch.state); !opened) return controller_refusal(opened.error());
  if (turn.page == nullptr || !work.page_record) return controller_refusal(contract_fault());
  auto& page = *turn.page;
  // Kept on the page record like the no-progress count: zeroed each turn, the limit on retried looks could never
  // be reached, since a turn makes at most one proposal.
  auto& look_retries = work.page_record->look_retries;
  if (scratch.state.terminal || scratch.state.last_outcome_code == 3) return current();

  // Answers: pending ones only when they were taken against the current observation.
  scratch.local_only = page.local_only;
  const auto ack = current_ack(scratch.state);
  if (page.pending_answers && page.pending_answers->ack != ack) page.pending_answers.reset();
  if (!page.pending_answers) {
    if (scratch.local_only) {
      if (!(services.readiness() == 7 && !scratch.state.challenge_text)) {
        const auto finished = services.observe_page_afresh();
        if (!finished) return controller_refusal(finished.error());
        if (*finished) return current();
      }
      if (auto committed = commit_current_step(work, step); !committed) return controller_refusal(committed.error());
      SemanticSnapshot empty;
      const auto& snapshot = scratch.state.observation && scratch.state.observation->snapshot
                                 ? *scratch.state.observation->snapshot
                                 : empty;
      const auto states = node_state_list(work, snapshot);
      if (!states) return controller_refusal(states.error());
      auto answers = services.decide_page_observation_under_watch(*states);
      if (!answers) return controller_refusal(answers.error());
      page.pending_answers = std::move(*answers);
    } else if (!page.observe_first) {
      auto fetched = services.fetch_decision_answers();
      if (!fetched) return controller_refusal(fetched.error());
      if (!fetched->challenge) {
        return controller_refusal(decision_fault(FaultKind::DecisionChallenge, fetched->challenge.error()));
      }
      if (*fetched->challenge) return current();
      page.pending_answers = std::move(fetched->answers);
    } else {
      const auto finished = services.observe_page_afresh();
      if (!finished) return controller_refusal(finished.error());
      if (*finished) return current();
    }
  }
  std::optional<DecisionAnswers> answers;
  if (scratch.state.last_outcome_code != 3) answers = std::exchange(page.pending_answers, std::nullopt);
  if (scratch.local_only) {
    const std::array<std::uint8_t, 1> reason{0};
    if (auto ended = journal_work_event(work, work_event_kind::kDecisionTurnLocalOnly, reason); !ended) {
      return controller_refusal(ended.error());
    }
    return current();
  }
  if (!answers) return current();

  // Record rows.
  DecisionProposal row_proposal{ack, proposal_kind::kNone, 0};
  bool counted_rows_scroll = false;
  if (page.record_rows_request) {
    const auto rows = services.project_rows(*answers);
    if (!rows) return controller_refusal(decision_fault(FaultKind::DecisionRead, rows.error()));
    const auto below = services.more_below(*answers, ack);
    if (!below) return controller_refusal(decision_fault(FaultKind::DecisionMoreBelow, below.error()));
    if (*below && rows->first_count < rows->second_count && look_retries <= kLookRetryLimit && page.more_rows &&
        page.proposal_gate_open) {
      row_proposal = first_offered_node(*answers, ack);
      if (row_proposal.kind == proposal_kind::kMismatch) {
        return controller_refusal(decision_fault(FaultKind::DecisionOperation, DecisionFault::Authority));
      }
      counted_rows_scroll = row_proposal.kind == proposal_kind::kScroll;
    }
    if (row_proposal.kind == proposal_kind::kNone) return services.run_record_rows_call(*rows);
  }

  // Read decision.
  if (page.read_request) {
    const auto projection = services.project_read(*answers);
    if (!projection) return controller_refusal(decision_fault(FaultKind::DecisionRead, projection.error()));
    std::optional<RetainedLook> carried;
    bool action_fits = false;
    if (!projection->complete) {
      const bool stale = look_retries > kLookRetryLimit;
      if (scratch.scroll_look && services.look_fits(*projection, *scratch.scroll_look, stale)) {
        carried = scratch.scroll_look;
      } else if (scratch.action_look && services.look_fits(*projection, *scratch.action_look, stale)) {
        carried = scratch.action_look;
        action_fits = true;
      }
    }
    if (!action_fits && page.keeps_records && !projection->complete) {
      (projection->prefers_action ? scratch.pending_action_look : scratch.pending_scroll_look) = projection->look;
    } else {
      if (auto committed = commit_current_step(work, step); !committed) return controller_refusal(committed.error());
      page.read_cursor = 0;
      const auto call = services.read_step(carried);
      if (!call) return controller_refusal(call.error());
      return run_read_decision_call(turn, *call, std::move(scratch.state));
    }
  }

  // More below.
  const auto below = services.more_below(*answers, ack);
  if (!below) return controller_refusal(decision_fault(FaultKind::DecisionMoreBelow, below.error()));
  scratch.more_below = *below;

  // Wall and operation proposals.
  DecisionProposal operation{ack, proposal_kind::kNone, 0};
  bool proposals_ran = false;
  if (page.proposals_enabled && scratch.state.last_outcome_code == 0 && page.proposal_gate_open) {
    const auto budget = proposal_budget_left(services);
    if (!budget) return controller_refusal(budget.error());
    proposals_ran = *budget;
  }
  if (proposals_ran) {
    if (!scratch.wall_handled) {
      operation = wall_proposal(services, *answers, ack);
      if (operation.kind == proposal_kind::kMismatch) {
        return controller_refusal(decision_fault(FaultKind::DecisionOperation, DecisionFault::Authority));
      }
      if (operation.kind != proposal_kind::kNone) scratch.wall_handled = true;
    }
    if (operation.kind == proposal_kind::kNone) {
      operation = services.project_operation(*answers, ack);
      if (operation.kind == proposal_kind::kMismatch) {
        return controller_refusal(decision_fault(FaultKind::DecisionOperation, DecisionFault::Authority));
      }
    }
    if (operation.kind == proposal_kind::kScroll && !scratch.more_below) return current();
  }

  // Choose.
  auto chosen = row_proposal.kind != proposal_kind::kNone ? row_proposal : operation;
  bool retry_proposal = counted_rows_scroll;
  if (chosen.kind == proposal_kind::kScroll && look_retries <= kLookRetryLimit && page.record_rows_request) {
    saturating_add(look_retries);
  }
  if (chosen.kind == proposal_kind::kNone) {
    const bool look_held = scratch.action_look || scratch.pending_scroll_look || scratch.pending_action_look;
    if (proposals_ran && look_retries <= kLookRetryLimit && look_held) {
      DecisionProposal retry{ack, proposal_kind::kNone, 0};
      if (!scratch.candidate_offered) {
        scratch.candidate_offered = true;
        retry = candidate_proposal(services.offer_candidate(), *answers, ack);
        if (retry.kind == proposal_kind::kMismatch) {
          return controller_refusal(decision_fault(FaultKind::DecisionOperation, DecisionFault::Authority));
        }
      }
      if (retry.kind == proposal_kind::kNone) retry = first_offered_node(*answers, ack);
      if (retry.kind != proposal_kind::kNone && retry.kind != proposal_kind::kMismatch) {
        saturating_add(look_retries);
        if (scratch.pending_scroll_look &&
            (!scratch.scroll_look || scratch.pending_scroll_look->fragments >= scratch.scroll_look->fragments)) {
          scratch.scroll_look = std::exchange(scratch.pending_scroll_look, std::nullopt);
        }
        chosen = retry;
        retry_proposal = true;
      }
    }
    if (chosen.kind == proposal_kind::kNone) {
      if (scratch.pending_scroll_look && scratch.pending_scroll_look->usable()) {
        const auto call = services.read_step(scratch.pending_scroll_look);
        if (!call) return controller_refusal(call.error());
        return run_read_decision_call(turn, *call, std::move(scratch.state));
      }
      return current();
    }
  }

  // Propose and prepare.
  const auto prepared = services.propose(chosen, scratch.state);
  if (!prepared) return controller_refusal(prepared.error());
  if (!*prepared) return current();
  if (!page.action_allowance) return controller_refusal(contract_fault());
  if (!page.action_record) return controller_refusal(contract_fault());
  if (!services.admit_against_grant(**prepared)) return controller_refusal(contract_fault());
  if (auto owned = services.check_ownership(**prepared); !owned) return controller_refusal(owned.error());
  const auto dispatch = services.prepare_dispatch(**prepared);
  if (!dispatch) {
    if (dispatch.error().is(FaultKind::ActionDenied)) return current();
    return controller_refusal(dispatch.error());
  }

  // Settle.
  if (auto journalled = journal_tool_event(work, BrowserOperationKind::Act); !journalled)
    return controller_refusal(journalled.error());
  if (auto captures = read_turn_captures(turn); !captures) return controller_refusal(captures.error());
  const auto settled = services.settle_after_decision(**prepared, *dispatch);
  if (!settled) {
    if (settled.error().is(BrowserFault::Action) && retry_proposal) return current();
    return controller_refusal(settled.error());
  }
  if (!settled->settled || !settled->settled->observation) return controller_refusal(contract_fault());
  // The count lives on the page record, so actions that fall in separate turns still add up.
  auto& no_progress = work.page_record->no_progress;
  if (settled->progress) {
    no_progress = 0;
  } else {
    saturating_add(no_progress);
  }
  if (auto adopted = services.adopt(*settled->settled); !adopted) return controller_refusal(adopted.error());
  scratch.action_look = std::exchange(scratch.pending_action_look, std::nullopt);
  scratch.state = *settled->settled;
  if (no_progress > 2) return controller_refusal(ControllerFaultKind::browser(BrowserFault::NoProgress));
  if (turn.journal_counter != nullptr && *turn.journal_counter >= kFollowUpCounter) {
    if (auto waited = services.follow_up_wait(); !waited) return controller_refusal(waited.error());
  }
  return current();
}

}  // namespace nomvel::agent_controller
