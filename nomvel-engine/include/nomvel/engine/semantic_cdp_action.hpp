#pragma once
// The preparation of a page action whose pointer and key input the engine carries out itself: the action is encoded,
// checked against the dispatch it belongs to and the view's semantic-runtime state, and sent to the runtime's
// `prepareCdpAction` as the state's action step. The runtime answers a fault or the first input step ("P2:"), which
// the state reads. Every preparation is answered exactly once through its reply: at once with a status or a refusal,
// or later by the state. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/engine/cdp_channel.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kPrepareCdpActionDeclaration =
    "function(encoded){return globalThis.__calvornSemanticRuntimeV1.prepareCdpAction(encoded);}";
// An encoded action longer than this is not sent.
inline constexpr std::size_t kMaxPreparedActionBytes = 2'048;
// The state's step that carries the call, and the step of a state with nothing outstanding.
inline constexpr std::uint8_t kSemanticActionStep = 7;
inline constexpr std::uint8_t kSemanticStepIdle = 10;
// A state that has done more operations than this takes no more in its document.
inline constexpr std::uint32_t kMaxSemanticOperations = 4'095;

// The state's phases as the preparation reads them.
inline constexpr std::uint8_t kSemanticPhaseReady = 1;
inline constexpr std::uint8_t kSemanticPhaseRetired = 4;

// Statuses answered before the state is looked at.
inline constexpr std::uint8_t kSemanticActionUnknownKind = 5;
inline constexpr std::uint8_t kSemanticActionUnencoded = 12;
inline constexpr std::uint8_t kSemanticActionContextRetired = 13;

// Refusal classes and the reasons of class 0.
inline constexpr std::uint8_t kRefusedByState = 0;
inline constexpr std::uint8_t kRefusedDispatch = 1;
inline constexpr std::uint8_t kRefusedCall = 6;
inline constexpr std::uint8_t kStateNotReady = 0;
inline constexpr std::uint8_t kStateBusy = 1;
inline constexpr std::uint8_t kStateOperationsSpent = 2;
inline constexpr std::uint8_t kStateRetired = 3;

// The five page actions, in the action wire's order.
inline constexpr std::uint8_t kPageActionKinds = 5;

// The action as the preparation handles it: its kind and its number; the rest of the record stays with the encoder.
struct SemanticCdpAction {
  std::uint8_t kind = 0;
  std::uint64_t number = 0;
  friend bool operator==(const SemanticCdpAction&, const SemanticCdpAction&) = default;
};

struct SemanticCdpStatus {
  std::uint8_t code = 0;
  friend bool operator==(const SemanticCdpStatus&, const SemanticCdpStatus&) = default;
};
struct SemanticCdpRefusal {
  std::uint8_t refusal_class = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const SemanticCdpRefusal&, const SemanticCdpRefusal&) = default;
};
// The runtime's answer to the call, as the state hands it on (a fault text or "P2:" and the first step).
struct SemanticCdpPageAnswer {
  std::string text;
  friend bool operator==(const SemanticCdpPageAnswer&, const SemanticCdpPageAnswer&) = default;
};
using SemanticCdpAnswer = std::variant<SemanticCdpStatus, SemanticCdpRefusal, SemanticCdpPageAnswer>;
using SemanticCdpReply = std::move_only_function<void(SemanticCdpAnswer)>;

// What the preparation reads of the view's semantic-runtime state.
struct SemanticStateFacts {
  bool borrowed = false;
  bool operation_pending = false;
  std::uint8_t step = kSemanticStepIdle;
  std::uint8_t phase = kSemanticPhaseReady;
  bool ready = false;
  std::optional<std::string> context_unique_id;
  std::uint32_t operations_done = 0;
};

// The operation the state keeps while the runtime works on it.
struct PendingSemanticCdpAction {
  SemanticCdpAction action;
  std::uint64_t serial = 0;
  SemanticCdpReply reply;
};

// The view's semantic-runtime state as the preparation uses it.
class SemanticActionState {
 public:
  virtual ~SemanticActionState() = default;
  virtual SemanticStateFacts facts() const = 0;
  // Keeps the pending operation, clears the state's pending marks and sends the call as step 7; the state answers
  // the operation's reply itself, a failed send included.
  virtual void send_prepared_action(PendingSemanticCdpAction pending, AgentCdpRequest call) = 0;
};

// The dispatch the action belongs to: whether its context is retired, the semantic action encoder, and the action
// runner's own check that the dispatch still stands.
class SemanticDispatchContext {
 public:
  virtual ~SemanticDispatchContext() = default;
  virtual bool retired() const = 0;
  virtual std::optional<std::string> encode_page_action(const SemanticCdpAction& action) = 0;
  virtual bool check_action_dispatch_still_valid(const SemanticCdpAction& action, std::uint64_t serial) = 0;
};

// The refusal of the state's facts as they stand, or none when it can take an operation.
std::optional<SemanticCdpRefusal> semantic_state_refusal(const SemanticStateFacts& facts);

// In order: a retired context is answered 13, a kind that is no page action 5, an action without an encoding 12, a
// state that cannot take an operation class 0 with its reason (none stands for a view without one: reason 0), a
// dispatch no longer valid class 1, an encoding over 2,048 bytes or outside ASCII, a call that cannot be built or a
// state that became busy meanwhile class 6; otherwise the state sends "prepareCdpAction" with the encoded action.
void prepare_semantic_cdp_action(const SemanticCdpAction& action, std::uint64_t serial,
                                 SemanticDispatchContext& context, SemanticActionState* state, SemanticCdpReply reply);

}  // namespace nomvel::engine
