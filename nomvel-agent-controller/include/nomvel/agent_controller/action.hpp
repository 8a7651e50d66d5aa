#pragma once
// An action attempt: what a proposed page action becomes from its admission under the agent policy, through its
// binding to the current snapshot and its dispatch, to its settlement, together with the provider continuation (the
// model turn that waits for the tool's result). A failed attempt resumes only under the owner under which it failed;
// otherwise it comes back boxed and unchanged. The policy, the supervisor and the native side are the run's own:
// what an attempt asks of them is declared here.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

using Id128 = std::array<std::uint8_t, 16>;
using ActionResult = std::expected<void, ActionFaultDetail>;

// Whatever an opaque part of an attempt keeps alive; released with it.
using HeldPart = std::shared_ptr<const void>;

struct SettlementRecord {
  bool finished = false;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const SettlementRecord&, const SettlementRecord&) = default;
};

// The identity under which an attempt acts; equal only field for field.
struct OwnerRecord {
  Id128 context{};
  Id128 document{};
  Id128 frame{};
  std::array<std::uint8_t, 2> generations{};
  bool settled = false;
  HeldPart evidence;
  std::optional<SettlementRecord> settlement;
  friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

// The model turn that waits for a tool's result.
struct ProviderContinuation {
  std::vector<std::uint8_t> request_state;
  HeldPart route;
  Id128 call_identity{};
};

struct EffectRecord {
  std::array<std::uint8_t, 16> bytes{};
};

struct PolicyAdmission {
  Id128 identity{};
  HeldPart lease;
  EffectRecord effect;
  std::optional<HumanNeed> needs_person;
};

struct PreparedNativeAction {
  std::vector<std::uint8_t> bytes;
  HeldPart held;
};

struct ActionOutcomeRecord {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const ActionOutcomeRecord&, const ActionOutcomeRecord&) = default;
};

// The settled result of a dispatched action.
struct ActionResultRecord {
  std::optional<std::uint8_t> outcome_kind;
  ActionOutcomeRecord outcome;
  Id128 identity{};
  friend bool operator==(const ActionResultRecord&, const ActionResultRecord&) = default;
};

// The work's turn state, which either travels with a built attempt or comes back to the caller.
class WorkTurnState {
 public:
  virtual ~WorkTurnState() = default;
};
using TurnStateBox = std::unique_ptr<WorkTurnState>;

struct ActionAttempt {
  TurnStateBox turn;
  std::optional<ProviderContinuation> continuation;
  PolicyAdmission admission;
  PreparedNativeAction prepared;
  std::optional<OwnerRecord> current_owner;
  std::optional<OwnerRecord> failed_owner;
  std::optional<ActionResultRecord> result;
  bool settlement_in_flight = false;
  std::optional<EffectRecord> pending_effect;
  bool hold = false;
  bool unrecorded = false;
  bool failed = false;
  // What makes a pending action finished: verified and settled, its settlement in a final state, nothing to follow.
  bool verified = false;
  bool settled = false;
  bool settlement_final = false;
  bool follow_up = false;
  std::uint8_t step_count = 0;
  Id128 evidence_identity{};
};
using BoxedAttempt = std::unique_ptr<ActionAttempt>;

// ---- Beginning -----------------------------------------------------------------------------------------------

struct ActionProposal {
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> effect_request;
};

class ActionPolicy {
 public:
  virtual ~ActionPolicy() = default;
  virtual std::expected<PolicyAdmission, PolicyFault> admit_action(const ActionProposal& proposal) = 0;
  virtual std::optional<PolicyFault> admit_effect(const PolicyAdmission& admission, const ActionProposal& proposal) = 0;
  virtual std::optional<PolicyFault> release_admission(PolicyAdmission admission) = 0;
};

// The journal context an attempt reports through; the progress ledger behind it may be absent.
class ActionJournal {
 public:
  virtual ~ActionJournal() = default;
  virtual bool has_progress_ledger() = 0;
  virtual bool supervisor_records_need(HumanNeed need) = 0;
  virtual bool supervisor_records_dispatch() = 0;
  virtual bool run_progress_step() = 0;
  virtual bool journal(std::uint8_t kind) = 0;
};
inline constexpr std::uint8_t kNeedsPersonEvent = 31;
inline constexpr std::uint8_t kDispatchRecordedEvent = 23;

struct NativeFailureRecord {
  ActionFailure failure = ActionFailure::BackendRefused;
  std::array<std::uint8_t, 16> bytes{};
};

class NativeActionPort {
 public:
  virtual ~NativeActionPort() = default;
  virtual std::expected<PreparedNativeAction, NativeFailureRecord> prepare(const ActionProposal& proposal) = 0;
};

// Every fault hands `turn` back through `parking`; only a built attempt takes it along.
std::expected<ActionAttempt, ActionFaultDetail> begin_action_attempt(TurnStateBox turn, ActionPolicy& policy,
                                                                     const ActionProposal& proposal,
                                                                     ActionJournal* journal, NativeActionPort& native,
                                                                     std::optional<NativeFailureRecord>& outcome,
                                                                     TurnStateBox& parking);

// ---- Binding -------------------------------------------------------------------------------------------------

struct FrameIdentity {
  std::array<Id128, 3> ids{};
  std::uint8_t generation = 0;
  std::array<std::uint64_t, 5> numbers{};
  friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
};
struct FrameReference {
  FrameIdentity identity;
  std::array<std::uint64_t, 2> values{};
  std::string address;
  std::uint8_t kind = 0;
  friend bool operator==(const FrameReference&, const FrameReference&) = default;
};

enum class ActionWait : std::uint8_t { immediate, mutation_quiet, semantic_change };
enum class ActionVerification : std::uint8_t { page_changed, value_changed, navigation_committed, dialog };

inline constexpr std::uint32_t kMinimumSettleMs = 2'000;
inline constexpr std::size_t kMaxDispatchTargets = 8;

struct PreparedSemanticAction {
  FrameReference frame;
  EffectClass effect = EffectClass::Read;
  ActionVerification verification = ActionVerification::page_changed;
  ActionWait wait = ActionWait::immediate;
  std::uint32_t settle_ms = 0;
  std::vector<Id128> targets;
  std::vector<std::uint8_t> request;
  HeldPart held;
};

struct BindingHandles {
  std::array<std::uint64_t, 3> handles{};
};

struct ActionDispatchRecord {
  std::vector<Id128> targets;
  BindingHandles handles;
  std::vector<std::uint8_t> request;
  std::array<std::uint8_t, 32> approval{};
};

// The semantic layer's approval digest of an action on its frame.
class ApprovalDigest {
 public:
  virtual ~ApprovalDigest() = default;
  virtual std::expected<std::array<std::uint8_t, 32>, CheckpointFailure> digest(const PreparedSemanticAction& action,
                                                                                const FrameReference& frame) = 0;
};

// Binds the first prepared action to the snapshot's frames; the prepared actions are released on every path.
std::expected<ActionDispatchRecord, ActionFaultDetail> bind_prepared_action(
    std::vector<PreparedSemanticAction> prepared, const BindingHandles& handles,
    const std::vector<FrameReference>& frames, ApprovalDigest& approval);

// ---- Ownership and continuation -----------------------------------------------------------------------------

// Revalidates a settled result against its owner and the current page.
class ResultRevalidation {
 public:
  struct Answer {
    bool go_on = false;
    std::optional<ActionResultRecord> result;
  };
  virtual ~ResultRevalidation() = default;
  virtual Answer revalidate(const std::optional<ActionResultRecord>& result, const OwnerRecord& owner) = 0;
};

struct FinalResult {
  std::optional<ActionResultRecord> result;
};
std::variant<FinalResult, BoxedAttempt> check_action_owner(BoxedAttempt attempt, ResultRevalidation& revalidation);

inline constexpr std::size_t kHandedBackOutcomeBytes = 6;
struct HandedBackContinuation {
  ProviderContinuation continuation;
  std::array<std::uint8_t, kHandedBackOutcomeBytes> outcome{};  // the fault, its detail byte, four zero bytes
};

std::variant<HandedBackContinuation, BoxedAttempt> resume_with_continuation(BoxedAttempt attempt, bool strict,
                                                                            ResultRevalidation& revalidation);
std::variant<HandedBackContinuation, BoxedAttempt> resume_with_continuation_step(BoxedAttempt attempt, bool step_flag,
                                                                                 ResultRevalidation& revalidation);

// The continuation with its outcome, the rest of the attempt released; none without a continuation.
std::optional<HandedBackContinuation> hand_back_continuation(ActionAttempt attempt, BindingFault fault,
                                                             std::uint8_t detail);

struct BoxedOutcome {
  ActionOutcomeRecord outcome;
  std::uint8_t kind = 0;
  Id128 identity{};
  Id128 evidence_identity{};
};
std::optional<std::pair<ProviderContinuation, std::unique_ptr<BoxedOutcome>>> take_continuation_outcome(
    ActionAttempt attempt);

// ---- Stream text ---------------------------------------------------------------------------------------------

struct StreamTextEvent {
  std::vector<std::string> texts;
};
class StreamTextCollector {
 public:
  virtual ~StreamTextCollector() = default;
  // True when the collector accepted the event.
  virtual bool collect(StreamTextEvent event) = 0;
};
// Whether the stream goes on: a collector that refuses stops it; without one the texts are let go.
bool guard_stream_text(StreamTextCollector* collector, StreamTextEvent event);

}  // namespace nomvel::agent_controller
