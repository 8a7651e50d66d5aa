#pragma once
// The dispatch of one page action the model proposed: the task must be free to act, the execution layer prepares
// the action against the current look, and the run's action and policy ledgers settle it or record its effect.
// Every refusal becomes a Browser fault of kind Action; a failed action of a failure class the model can learn from
// is handed back to the provider's turn as a continuation (ActionRejected) rather than ending the task, and one it
// cannot is retired as finally failed. Runs on the agent runtime's thread within the task's step.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/action_ledgers.hpp"
#include "nomvel/agent_controller/seams/action_preparation.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

// The action in progress and whether it is still the proposing owner's (not handed on).
struct SlotAction {
  std::vector<std::uint8_t> action;
  bool handed_on = false;
  friend bool operator==(const SlotAction&, const SlotAction&) = default;
};
inline constexpr std::uint8_t kActionSlotEmpty = 0;
inline constexpr std::uint8_t kActionSlotPending = 4;
struct ActionSlot {
  std::uint8_t state = kActionSlotEmpty;
  std::optional<SlotAction> action;
};

// The context's settlement is settled while its record is in this state.
inline constexpr std::uint8_t kSettlementSettled = 0;

// What the dispatch reads and updates of the task's browser context.
struct PageActionState {
  ActionSlot slot;
  std::optional<SlotAction> last_rejected;
  bool continuation_pending = false;
  LedgerRecord settlement;
  // The last failed action's ledger record, as the current one and as the last failure.
  std::optional<FailedActionRecord> pending_effect;
  std::optional<FailedActionRecord> last_failure;
  bool pending_effect_flag = false;
  std::optional<LedgerRecord> unsettled_effect;
  bool evidence = false;
  std::array<PageObservation, 2> snapshots{};  // the current and the previous look, by `current_snapshot`
  std::uint8_t current_snapshot = 0;
  bool use_previous_snapshot = false;
  bool hand_back_allowed = false;  // w
  bool repeat_allowed = false;     // x
};

// The run's services the dispatch routes through; `committed` is the committed page state, none before one.
struct PageActionLedgers {
  ActionPreparationPort& preparation;
  PreparedActionBinder& binder;
  ActionLedger& actions;
  PolicyLedger& policy;
  WorkPageState* committed = nullptr;
};

inline constexpr std::uint8_t kEvidenceActionKind = 7;
inline constexpr std::uint8_t kEvidenceActionMode = 3;
struct PageActionRecord {
  ProposedPageAction proposal;
  std::uint8_t kind = 0;
  std::uint8_t mode = 0;
};

// A settled dispatch: flag 0 when the action replaced the unsettled effect, 1 when its settlement was stored, and
// the action ledger's value.
struct DispatchAnswer {
  std::uint8_t flag = 0;
  std::uint64_t value = 0;
  friend bool operator==(const DispatchAnswer&, const DispatchAnswer&) = default;
};

// The action record is consumed whatever the answer.
ControllerResult<DispatchAnswer> dispatch_page_action(BrowserContextState& context, PageActionState& state,
                                                      const PageActionLedgers& ledgers, PageActionRecord action);

// The failure classes that may be handed back: 0, 1, 2, 4, 5, 8 and 12.
inline constexpr std::uint32_t kHandBackClassMask = 4407;
bool failure_class_may_hand_back(ActionFailure failure);

// The provider continuation's reason for a failed record under the context's hand-back (w) and repeat (x)
// permissions; none when the record may not be handed back.
std::optional<std::uint8_t> continuation_reason(const FailedActionRecord& record, bool hand_back_allowed,
                                                bool repeat_allowed);

// Whether the committed page state takes the continuation: a ready page state holding none yet keeps it; without a
// committed page state nothing accepts it.
bool accept_continuation(WorkPageState* committed, const FailedActionContinuation& continuation);

// Settles the action in the slot as finally failed once the ledger holds nothing queued and the settlement is
// settled. Answers none when there was nothing to retire or the page state took the settlement (which clears the
// sticky fault); Journal, also made sticky, when the page state refused it.
std::optional<BrowserFault> retire_failed_action(BrowserContextState& context, PageActionState& state,
                                                 ActionLedger& ledger, WorkPageState* committed);

}  // namespace nomvel::agent_controller
