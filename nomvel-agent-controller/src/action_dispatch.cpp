#include "nomvel/agent_controller/action_dispatch.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

// The continuation reasons of the provider's turn.
constexpr std::uint8_t kReasonStepFailed = 19;
constexpr std::uint8_t kReasonRetryable = 20;
constexpr std::uint8_t kReasonOccluded = 21;
constexpr std::uint8_t kReasonUnsupported = 4;
constexpr std::uint8_t kReasonExhausted = 22;

// The native failure codes the execution layer refuses a preparation with.
constexpr std::uint8_t kNativeActionFaultCount = 8;

ControllerFaultKind action_fault(ActionFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Action, detail));
}

ActionFaultDetail failed_detail(ActionFailure failure) { return ActionFaultDetail{ActionFault::Failed, failure}; }

bool failed_record_complete(const FailedActionRecord& record) {
  return record.complete && !record.open_sub_record && record.state == kFailedRecordClosed && !record.action.empty() &&
         std::ranges::none_of(record.open_markers, std::identity{});
}

bool ledger_clear(PageActionState& state, ActionLedger& ledger) {
  return !ledger.has_queued_effect() && !ledger.has_second_continuation() &&
         state.settlement.state == kSettlementSettled;
}

// The slot taken for a settlement: what it held, marked pending until the settlement decides.
class TakenSlot {
 public:
  explicit TakenSlot(ActionSlot& slot) : slot_(slot), state_(slot.state), action_(std::exchange(slot.action, {})) {
    slot_.state = kActionSlotPending;
  }
  const std::optional<SlotAction>& action() const { return action_; }
  void put_back() {
    slot_.state = state_;
    slot_.action = std::move(action_);
  }
  // The ledger settled the action: the slot is free for the model's next one.
  std::optional<SlotAction> release() {
    slot_.state = kActionSlotEmpty;
    return std::exchange(action_, {});
  }

 private:
  ActionSlot& slot_;
  std::uint8_t state_;
  std::optional<SlotAction> action_;
};

// The settlement goes to the committed page state; a page state that takes it ends the failed action's effect.
bool offer_settlement(PageActionState& state, const LedgerAnswer& settled, std::optional<std::uint8_t> reason,
                      WorkPageState* committed) {
  state.settlement = settled.record;
  const FailedActionContinuation continuation{reason, settled.record.fields, settled.record.values};
  if (!accept_continuation(committed, continuation)) return false;
  state.pending_effect.reset();
  state.pending_effect_flag = false;
  return true;
}

// A failed action handed back to the provider's turn; none when it could not be, and the step goes on as a failure.
std::optional<ControllerResult<DispatchAnswer>> hand_back(BrowserContextState& context, PageActionState& state,
                                                          const PageActionLedgers& ledgers,
                                                          const FailedActionRecord& record, ActionFailure failure) {
  if (!failure_class_may_hand_back(failure) || !ledger_clear(state, ledgers.actions)) return std::nullopt;
  if (state.slot.state == kActionSlotPending) return std::nullopt;
  TakenSlot taken(state.slot);
  const auto reason = continuation_reason(record, state.hand_back_allowed, state.repeat_allowed);
  if (!reason || !failed_record_complete(record)) {
    taken.put_back();
    return std::nullopt;
  }
  // The slot is taken only once the checks above hold, so an action handed on before cannot reach here.
  if (taken.action() && taken.action()->handed_on) {
    taken.put_back();
    return std::unexpected(contract_fault());
  }
  const LedgerAnswer settled = ledgers.actions.settle_failed_action(record, reason);
  if (settled.state == kLedgerNothingToDo) {
    taken.put_back();
    return std::nullopt;
  }
  const bool accepted = offer_settlement(state, settled, reason, ledgers.committed);
  auto action = taken.release();
  if (!accepted) {
    context.sticky_fault = BrowserFaultKind::of(BrowserFault::Journal);
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
  }
  if (!action && settled.fault) return std::unexpected(ControllerFaultKind::browser(*settled.fault));
  if (action) {
    action->handed_on = true;
    state.last_rejected = std::move(action);
  }
  return std::unexpected(
      ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::ActionRejected, failed_detail(failure))));
}

}  // namespace

bool failure_class_may_hand_back(ActionFailure failure) {
  const auto bit = static_cast<std::uint32_t>(failure);
  return bit < 13 && ((kHandBackClassMask >> bit) & 1u) != 0;
}

std::optional<std::uint8_t> continuation_reason(const FailedActionRecord& record, bool hand_back_allowed,
                                                bool repeat_allowed) {
  if (!record.has_failure_detail) return std::nullopt;
  const std::uint8_t u = record.attempt;
  const bool w = hand_back_allowed;
  const bool first_attempts = w || u < 2;
  const bool retried =
      record.repeat && (u == 0 || (repeat_allowed && u == 1 && (record.repeat_count == 1 || record.repeat_count == 2)));
  const std::uint8_t by_attempt = u < 2 ? kReasonRetryable : kReasonExhausted;
  switch (record.step_code) {
    case 0:
    case 1:
    case 2:
      if (first_attempts) return kReasonStepFailed;
      break;
    case 4:
      if (first_attempts) return kReasonOccluded;
      break;
    case 5:
      if (first_attempts) return kReasonUnsupported;
      break;
    case 8:
      if (retried) return kReasonRetryable;
      if (w) return by_attempt;
      break;
    case 12:
      if (w) return by_attempt;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool accept_continuation(WorkPageState* committed, const FailedActionContinuation& continuation) {
  if (committed == nullptr || committed->state != kPageStateReady || committed->continuation) return false;
  committed->continuation = continuation;
  return true;
}

std::optional<BrowserFault> retire_failed_action(BrowserContextState& context, PageActionState& state,
                                                 ActionLedger& ledger, WorkPageState* committed) {
  if (!ledger_clear(state, ledger)) return std::nullopt;
  TakenSlot taken(state.slot);
  if (!taken.action() || !state.pending_effect || !failed_record_complete(*state.pending_effect)) {
    taken.put_back();
    return std::nullopt;
  }
  const LedgerAnswer settled = ledger.settle_failed_action(*state.pending_effect, std::nullopt);
  if (settled.state == kLedgerNothingToDo) {
    taken.put_back();
    return std::nullopt;
  }
  taken.release();
  if (!offer_settlement(state, settled, std::nullopt, committed)) {
    context.sticky_fault = BrowserFaultKind::of(BrowserFault::Journal);
    return BrowserFault::Journal;
  }
  context.sticky_fault.reset();
  return std::nullopt;
}

ControllerResult<DispatchAnswer> dispatch_page_action(BrowserContextState& context, PageActionState& state,
                                                      const PageActionLedgers& ledgers, PageActionRecord action) {
  const PageActionRecord consumed = std::move(action);
  if (state.slot.state == kActionSlotPending)
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  if (state.continuation_pending || state.pending_effect || state.pending_effect_flag ||
      state.settlement.state != kSettlementSettled || state.unsettled_effect) {
    return std::unexpected(action_fault(ActionFaultDetail{ActionFault::State}));
  }

  const std::size_t look = (state.current_snapshot + (state.use_previous_snapshot ? 1 : 0)) % state.snapshots.size();
  const ExecutionPreparation prepared =
      ledgers.preparation.prepare_execution_action(consumed.proposal, state.snapshots[look]);
  if (const auto* refused = std::get_if<ExecutionRefused>(&prepared)) {
    // A code outside the native vocabulary is the execution layer's broken promise, not a refusal to pass on.
    if (refused->code >= kNativeActionFaultCount) return std::unexpected(contract_fault());
    const NativeActionFailure native{static_cast<NativeActionFault>(refused->code)};
    return std::unexpected(action_fault(ActionFaultDetail{ActionFault::Native, native}));
  }
  state.evidence = consumed.kind == kEvidenceActionKind && consumed.mode == kEvidenceActionMode;

  const BoundAction bound = ledgers.binder.bind_prepared_action(std::get<ExecutionPrepared>(prepared));
  LedgerRecord for_policy = bound.record;
  if (bound.kind != kBoundForPolicy) {
    const LedgerAnswer settled = ledgers.actions.settle_action(bound);
    if (settled.state != kLedgerNotSettled) {
      if (settled.state == kLedgerNothingToDo) {
        state.unsettled_effect = settled.record;
        return DispatchAnswer{0, settled.value};
      }
      state.settlement = settled.record;
      return DispatchAnswer{1, settled.value};
    }
    for_policy = settled.record;
  }

  const PolicyLedgerAnswer recorded = ledgers.policy.record_effect(for_policy);
  if (const auto* refused = std::get_if<PolicyRefused>(&recorded)) {
    return std::unexpected(action_fault(ActionFaultDetail{ActionFault::Policy, refused->code}));
  }
  const auto& failed = std::get<PolicyFailed>(recorded);
  state.pending_effect = failed.record;
  state.last_failure = failed.record;
  state.pending_effect_flag = true;

  if (auto handed = hand_back(context, state, ledgers, failed.record, failed.failure_class)) return *handed;
  // A failure at a credential boundary (class 3) is neither handed back nor retired; the other early classes are
  // retired as finally failed.
  const auto failure_class = static_cast<std::uint8_t>(failed.failure_class);
  if (failure_class <= 5 && failed.failure_class != ActionFailure::CredentialBoundary) {
    if (const auto retired = retire_failed_action(context, state, ledgers.actions, ledgers.committed)) {
      return std::unexpected(ControllerFaultKind::browser(*retired));
    }
  }
  return std::unexpected(action_fault(failed_detail(failed.failure_class)));
}

}  // namespace nomvel::agent_controller
