#pragma once
// The agent policy's records of one page action admitted as an execution: the request that asks for it, the entry
// built from it and the approval it runs under, the outcome that ends it, and the completion the controller is told.
// An outcome that does not belong to its entry, or whose instants do not fit the entry's window, is rejected rather
// than believed. The same family carries an action the engine performs itself (a click, a fill or a key press the
// engine dispatches rather than page script): the native execution bound to its prepared action, the engine's
// result and the verdict it is classified into, under the same settle cap, window rules and failure codes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::policy {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxExecutionSettleMillis = 5'000;

struct ExecutionRequest {
  observation::Id128 manifest_id{};
  Digest32 manifest_digest{};
  observation::Id128 account_id{};
  observation::Id128 context_id{};
  Digest32 approval_digest{};
  Digest32 effect_permit_digest{};
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  observation::ApprovalProof proof{};
  wires::ActionEffect effect = wires::ActionEffect::Read;
  friend bool operator==(const ExecutionRequest&, const ExecutionRequest&) = default;
};

struct ExecutionEntry {
  ExecutionRequest request{};
  observation::PageContextIdentity target;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  friend bool operator==(const ExecutionEntry&, const ExecutionEntry&) = default;
};

// 0: the request's effect or approval digest is not the approval's; 1: no target rectangle, or one of zero width
// or height; 2: the deadline does not fit in 64 bits.
std::expected<ExecutionEntry, std::pair<ExecutionRequest, std::uint8_t>> build_execution_entry(
    ExecutionRequest request, const observation::ApprovalFacts& approval, std::uint64_t now);

struct ExecutionFailure {
  std::uint8_t code = 0;  // 0..13
  std::uint64_t instant = 0;
  friend bool operator==(const ExecutionFailure&, const ExecutionFailure&) = default;
};
struct ExecutionVerdict {
  std::uint8_t kind = 0;  // 0..2
  std::uint64_t first_evidence_at = 0;
  std::uint64_t second_evidence_at = 0;
  friend bool operator==(const ExecutionVerdict&, const ExecutionVerdict&) = default;
};

// The identifying head of the entry an outcome answers, and how the execution ended.
struct ExecutionOutcome {
  ExecutionRequest request{};
  observation::PageContextIdentity target;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::variant<ExecutionFailure, ExecutionVerdict> end{};
  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

struct ExecutionCompleted {
  std::uint8_t verdict_kind = 0;
  ExecutionEntry entry;
};
struct ExecutionEnded {
  std::uint8_t code = 0;
  ExecutionEntry entry;
};
struct ExecutionRejected {};
using ExecutionCompletion = std::variant<ExecutionCompleted, ExecutionEnded, ExecutionRejected>;

ExecutionCompletion build_execution_completion(ExecutionEntry entry, observation::PageContextIdentity current_target,
                                               ExecutionOutcome outcome);

// One action the engine performs itself.

using Id48 = std::array<std::uint8_t, 48>;

inline constexpr std::uint8_t kNativeTypeText = 1;
inline constexpr std::uint8_t kNativeSetValue = 2;
inline constexpr std::uint8_t kNativePressKey = 3;
inline constexpr std::uint8_t kNativeKeyChord = 4;
// A prepared action in state 3 or 4 may not run; 4 is the one already handed to the engine.
inline constexpr std::uint8_t kNativeStateRunning = 4;
// A result that observed no effect of the action; tags below it are the engine's own names for an accepted effect.
inline constexpr std::uint8_t kNativeNoEffect = 3;
// Verdict classes: below 3 the result was accepted (the class is its tag), 3 the action failed on the page as the
// outcome says, 4 the result itself is not to be believed.
inline constexpr std::uint8_t kNativeClassFailed = 3;
inline constexpr std::uint8_t kNativeClassRefused = 4;

struct PreparedNativeAction {
  std::uint8_t kind = 0;
  Digest32 action_id{};
  std::uint64_t first_sequence = 0;
  std::uint64_t second_sequence = 0;
  Id48 target_id{};  // names the frame and the node the action acts on
  std::uint8_t state = 0;
  std::uint8_t owner = 0;
  friend bool operator==(const PreparedNativeAction&, const PreparedNativeAction&) = default;
};

struct NativeKeyChord {
  std::uint8_t key_code = 0;
  std::uint8_t modifiers = 0;
  friend bool operator==(const NativeKeyChord&, const NativeKeyChord&) = default;
};
// By kind: 1 the text to type, 2 a value, 3 a key code, 4 a key code with its modifiers, any other kind nothing.
using NativePayload = std::variant<std::monostate, std::string, std::uint64_t, std::uint8_t, NativeKeyChord>;

// Carried through unchanged for the engine's report.
struct NativeDetail {
  std::optional<std::string> first{};
  std::optional<std::string> second{};
  std::array<std::uint8_t, 6> bytes{};
  friend bool operator==(const NativeDetail&, const NativeDetail&) = default;
};
std::optional<NativeDetail> copy_native_detail(const std::optional<NativeDetail>& detail);

struct NativeExecutionRequest {
  std::uint8_t kind = 0;
  Digest32 action_id{};
  bool armed = false;
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
  std::uint32_t settle_millis = 0;
  NativePayload payload{};
  std::uint64_t route = 0;  // the current frame's route value
  std::optional<NativeDetail> detail{};
  friend bool operator==(const NativeExecutionRequest&, const NativeExecutionRequest&) = default;
};

struct NativeExecution {
  PreparedNativeAction action{};
  NativeExecutionRequest request{};
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  Digest32 digest{};
  friend bool operator==(const NativeExecution&, const NativeExecution&) = default;
};

// SHA-256 over the domain tag and its zero byte, then both sequence values, the route, the target identity, both
// counts, the start and the deadline, integers big-endian.
Digest32 native_execution_digest(const PreparedNativeAction& action, const NativeExecutionRequest& request,
                                 std::uint64_t started_at, std::uint64_t deadline);

// A refusal hands the prepared action back unchanged so the caller can release it.
struct NativeBindRefusal {
  PreparedNativeAction action{};
  std::uint8_t code = 0;
  friend bool operator==(const NativeBindRefusal&, const NativeBindRefusal&) = default;
};
struct NativePrepareRefusal {
  PreparedNativeAction action{};
  std::uint8_t code = 0;
  std::uint8_t owner = 0;
  friend bool operator==(const NativePrepareRefusal&, const NativePrepareRefusal&) = default;
};

// 0: another kind or action identity; 1: not armed or a count of zero; 2: the deadline (start plus the settle
// allowance, capped at 5,000 ms) does not fit in 64 bits; 3: a payload that is not its kind's (a text to type
// without its text).
std::expected<NativeExecution, NativeBindRefusal> bind_native_execution(PreparedNativeAction action,
                                                                        NativeExecutionRequest request,
                                                                        std::uint64_t started_at);
// The binding of a prepared action the semantic layer still holds: 0 another kind or action identity, 2 an action
// already running (state 4), 1 one in state 3 or a request `bind_native_execution` refuses as unusable (not armed,
// a zero count, a payload not its kind's), 3 an overflowing deadline.
std::expected<NativeExecution, NativePrepareRefusal> prepare_native_execution(PreparedNativeAction action,
                                                                              NativeExecutionRequest request,
                                                                              std::uint64_t started_at);

// The execution's identity as the engine echoes it back.
struct NativeEcho {
  Digest32 action_id{};
  Id48 target_id{};
  std::uint8_t kind = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t second_sequence = 0;
  std::optional<std::string> typed_text{};
  friend bool operator==(const NativeEcho&, const NativeEcho&) = default;
};
// The echo an execution expects: its own identity and, for a text to type, that text.
NativeEcho native_echo_of(const NativeExecution& execution);

// The engine's reply before it says what happened: the execution it answers and the echo.
struct NativeResultBase {
  NativeExecution execution{};
  NativeEcho echo{};
};

struct NativeEffect {
  std::uint8_t tag = 0;  // below 3
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::uint32_t first_count = 0;   // input events dispatched
  std::uint32_t second_count = 0;  // of those, the ones the target received
  // [0] nonzero: the effect crossed a credential boundary; [1] nonzero: the hit test found the target.
  std::array<std::uint8_t, 2> verification{};
};

struct NativeResult {
  NativeExecution execution{};
  NativeEcho echo{};
  std::uint8_t tag = kNativeNoEffect;
  std::uint64_t produced_at = 0;
  std::uint8_t result_kind = 0;  // 0..13, for a result without effect
  NativeEffect effect{};
};
// A result that observed no effect, of the given kind at the given instant.
NativeResult make_native_result(NativeResultBase base, std::uint8_t result_kind, std::uint64_t produced_at);
// A result that observed the effect; it is produced when the effect ends.
NativeResult make_native_effect_result(NativeResultBase base, const NativeEffect& effect);

enum class NativeOutcome : std::uint8_t {
  StaleReference,
  TargetChanged,
  TargetDisabled,
  CredentialBoundary,
  TargetOccluded,
  UnsupportedInteraction,
  BlockedOrigin,
  LeaseViolation,
  NeedsHuman,
  HumanControlChanged,
  NavigationReplaced,
  RendererLost,
  Timeout,
  VerificationFailed,
  Cancelled,
  ResourceExhausted,
  BackendRefused,
};
std::string_view native_outcome_name(NativeOutcome outcome);

// The echoed field a result first differs in.
enum class NativeEchoField : std::uint8_t { None, ActionId, TargetId, Kind, FirstSequence, SecondSequence, TypedText };

struct NativeVerdict {
  NativeOutcome outcome = NativeOutcome::StaleReference;  // meaningful from class 3
  std::uint8_t verdict_class = kNativeClassRefused;
  NativeEchoField differing = NativeEchoField::None;
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
  std::uint64_t produced_at = 0;
  std::uint64_t effect_started_at = 0;
  std::uint64_t effect_ended_at = 0;
  friend bool operator==(const NativeVerdict&, const NativeVerdict&) = default;
};

// Never fails: a result that does not answer the expected execution, or answers it outside its window, is a verdict
// of class 4 or 3 like any other.
NativeVerdict classify_native_result(const NativeExecution& expected, const NativeResult& result);

}  // namespace nomvel::agentic::policy
