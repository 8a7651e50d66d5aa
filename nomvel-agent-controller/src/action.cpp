#include "nomvel/agent_controller/action.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

ActionFaultDetail action_fault(ActionFault fault) { return ActionFaultDetail{fault, std::monostate{}}; }
template <class Detail>
ActionFaultDetail action_fault(ActionFault fault, Detail detail) {
  return ActionFaultDetail{fault, detail};
}

// The broken expectation of a journal context without its progress ledger: its site is kept for the failure log.
void record_missing_ledger(std::source_location where = std::source_location::current()) {
  record_fault_site(FaultSite::here(where));
}

// Why a person is needed, once the supervisor, the progress step and the journal have each taken it.
std::expected<void, ActionFaultDetail> record_person_needed(ActionJournal* journal, HumanNeed need) {
  if (journal == nullptr) return {};
  if (!journal->has_progress_ledger()) {
    record_missing_ledger();
    return std::unexpected(action_fault(ActionFault::State));
  }
  if (!journal->supervisor_records_need(need) || !journal->run_progress_step() ||
      !journal->journal(kNeedsPersonEvent)) {
    return std::unexpected(action_fault(ActionFault::State));
  }
  return {};
}

// Whether the dispatch stays unrecorded: a journal context that could not record it marks the attempt.
bool dispatch_unrecorded(ActionJournal* journal) {
  if (journal == nullptr) return false;
  if (!journal->has_progress_ledger()) {
    record_missing_ledger();
    return true;
  }
  return !journal->supervisor_records_dispatch() || !journal->run_progress_step() ||
         !journal->journal(kDispatchRecordedEvent);
}

std::expected<ActionAttempt, ActionFaultDetail> begin_attempt(TurnStateBox& turn, ActionPolicy& policy,
                                                              const ActionProposal& proposal, ActionJournal* journal,
                                                              NativeActionPort& native,
                                                              std::optional<NativeFailureRecord>& outcome) {
  auto admission = policy.admit_action(proposal);
  if (!admission) return std::unexpected(action_fault(ActionFault::Policy, admission.error()));
  if (admission->needs_person) {
    const auto need = *admission->needs_person;
    if (auto recorded = record_person_needed(journal, need); !recorded) return std::unexpected(recorded.error());
    return std::unexpected(action_fault(ActionFault::NeedsHuman, need));
  }
  if (auto refused = policy.admit_effect(*admission, proposal)) {
    return std::unexpected(action_fault(ActionFault::Policy, *refused));
  }
  const bool unrecorded = dispatch_unrecorded(journal);

  auto prepared = native.prepare(proposal);
  if (!prepared) {
    if (auto refused = policy.release_admission(std::move(*admission))) {
      return std::unexpected(action_fault(ActionFault::Policy, *refused));
    }
    const auto failure = prepared.error().failure;
    outcome = std::move(prepared.error());
    return std::unexpected(action_fault(ActionFault::Failed, failure));
  }

  ActionAttempt attempt;
  attempt.turn = std::move(turn);
  attempt.admission = std::move(*admission);
  attempt.prepared = std::move(*prepared);
  attempt.unrecorded = unrecorded;
  return attempt;
}

}  // namespace

std::expected<ActionAttempt, ActionFaultDetail> begin_action_attempt(TurnStateBox turn, ActionPolicy& policy,
                                                                     const ActionProposal& proposal,
                                                                     ActionJournal* journal, NativeActionPort& native,
                                                                     std::optional<NativeFailureRecord>& outcome,
                                                                     TurnStateBox& parking) {
  auto attempt = begin_attempt(turn, policy, proposal, journal, native, outcome);
  if (!attempt) parking = std::move(turn);
  return attempt;
}

std::expected<ActionDispatchRecord, ActionFaultDetail> bind_prepared_action(
    std::vector<PreparedSemanticAction> prepared, const BindingHandles& handles,
    const std::vector<FrameReference>& frames, ApprovalDigest& approval) {
  if (prepared.empty()) return std::unexpected(action_fault(ActionFault::ActionCount));
  const auto& action = prepared.front();
  const auto frame = std::find(frames.begin(), frames.end(), action.frame);
  if (frame == frames.end()) return std::unexpected(action_fault(ActionFault::State));

  auto digest = approval.digest(action, *frame);
  if (!digest) return std::unexpected(action_fault(ActionFault::Checkpoint, digest.error()));

  const bool effect_supported = action.effect == EffectClass::Read || action.effect == EffectClass::LocalWrite ||
                                action.effect == EffectClass::ExternalWrite ||
                                action.effect == EffectClass::Communication || action.effect == EffectClass::Purchase;
  const bool verification_supported = action.verification != ActionVerification::navigation_committed &&
                                      action.verification != ActionVerification::dialog;
  const bool wait_supported = action.wait == ActionWait::immediate || action.wait == ActionWait::mutation_quiet;
  if (!effect_supported || !verification_supported || !wait_supported) {
    return std::unexpected(
        action_fault(ActionFault::Binding, BindingFailure{BindingFault::UnsupportedVerification, {}}));
  }
  if (action.settle_ms < kMinimumSettleMs) return std::unexpected(action_fault(ActionFault::SettleBudget));
  if (action.targets.empty() || action.targets.size() > kMaxDispatchTargets) {
    return std::unexpected(action_fault(ActionFault::Batch, BatchFault::Invariant));
  }
  return ActionDispatchRecord{action.targets, handles, action.request, *digest};
}

// ---- Ownership ----------------------------------------------------------------------------------------------

namespace {

enum class SettlementNeed : std::uint8_t { AbsentOrFinished, Present };

// Whether a failed attempt may resume under its owner now.
bool may_resume(const ActionAttempt& attempt, SettlementNeed need) {
  if (!attempt.failed || attempt.pending_effect || attempt.settlement_in_flight || attempt.hold || attempt.unrecorded ||
      !attempt.current_owner || !attempt.failed_owner || *attempt.current_owner != *attempt.failed_owner) {
    return false;
  }
  const auto& settlement = attempt.failed_owner->settlement;
  return need == SettlementNeed::Present ? settlement.has_value() : (!settlement || settlement->finished);
}

std::optional<HandedBackContinuation> hand_back(ActionAttempt& attempt, BindingFault fault, std::uint8_t detail) {
  if (!attempt.continuation) return std::nullopt;
  HandedBackContinuation handed{std::move(*attempt.continuation), {}};
  handed.outcome[0] = static_cast<std::uint8_t>(fault);
  handed.outcome[1] = detail;
  return handed;
}

// Revalidates a resumable attempt: a result that asks to go on stays boxed with it, a final one is answered.
std::variant<ResultRevalidation::Answer, BoxedAttempt> revalidate_owner(BoxedAttempt& attempt,
                                                                        ResultRevalidation& revalidation) {
  const auto owner = std::move(*attempt->failed_owner);
  attempt->failed_owner.reset();
  auto answer = revalidation.revalidate(attempt->result, owner);
  if (answer.go_on) {
    attempt->result = std::move(answer.result);
    return std::move(attempt);
  }
  return answer;
}

std::variant<HandedBackContinuation, BoxedAttempt> resume_and_hand_back(BoxedAttempt attempt,
                                                                        ResultRevalidation& revalidation,
                                                                        BindingFault outcome) {
  auto revalidated = revalidate_owner(attempt, revalidation);
  if (auto* boxed = std::get_if<BoxedAttempt>(&revalidated)) return std::move(*boxed);
  return *hand_back(*attempt, outcome, 0);
}

}  // namespace

std::variant<FinalResult, BoxedAttempt> check_action_owner(BoxedAttempt attempt, ResultRevalidation& revalidation) {
  if (!may_resume(*attempt, SettlementNeed::AbsentOrFinished)) return attempt;
  auto revalidated = revalidate_owner(attempt, revalidation);
  if (auto* boxed = std::get_if<BoxedAttempt>(&revalidated)) return std::move(*boxed);
  return FinalResult{std::move(std::get<ResultRevalidation::Answer>(revalidated).result)};
}

std::variant<HandedBackContinuation, BoxedAttempt> resume_with_continuation(BoxedAttempt attempt, bool strict,
                                                                            ResultRevalidation& revalidation) {
  if (!may_resume(*attempt, SettlementNeed::AbsentOrFinished) || !attempt->continuation ||
      (!strict && attempt->step_count >= 2)) {
    return attempt;
  }
  return resume_and_hand_back(std::move(attempt), revalidation, BindingFault::DispatchRejected);
}

std::variant<HandedBackContinuation, BoxedAttempt> resume_with_continuation_step(BoxedAttempt attempt, bool step_flag,
                                                                                 ResultRevalidation& revalidation) {
  if (!may_resume(*attempt, SettlementNeed::Present) || !attempt->continuation ||
      (!step_flag && attempt->step_count != 0)) {
    return attempt;
  }
  const auto outcome = attempt->step_count < 2 ? BindingFault::Unverified : BindingFault::OutcomeUnknown;
  return resume_and_hand_back(std::move(attempt), revalidation, outcome);
}

std::optional<HandedBackContinuation> hand_back_continuation(ActionAttempt attempt, BindingFault fault,
                                                             std::uint8_t detail) {
  return hand_back(attempt, fault, detail);
}

std::optional<std::pair<ProviderContinuation, std::unique_ptr<BoxedOutcome>>> take_continuation_outcome(
    ActionAttempt attempt) {
  if (!attempt.continuation || !attempt.result || !attempt.result->outcome_kind) return std::nullopt;
  auto boxed = std::make_unique<BoxedOutcome>(BoxedOutcome{attempt.result->outcome, *attempt.result->outcome_kind,
                                                           attempt.result->identity, attempt.evidence_identity});
  return std::pair{std::move(*attempt.continuation), std::move(boxed)};
}

bool guard_stream_text(StreamTextCollector* collector, StreamTextEvent event) {
  if (collector == nullptr) return true;
  return collector->collect(std::move(event));
}

}  // namespace nomvel::agent_controller
