#pragma once
// The services around a view's semantic-runtime state: whether it is ready (for the engine, and for one given
// view), the cancelling of its pending action and its reactions to the agent view's events. The state's own
// machine (its steps, requests and replies) drives the same fields; these services read and write only what is
// named here. A state found borrowed is never waited for: the services hand over to the owner's retry. UI thread
// only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/cdp_channel.hpp"

namespace nomvel::engine {

// Phases; a retired state never changes phase again.
inline constexpr std::uint8_t kRuntimeStateNew = 0;
inline constexpr std::uint8_t kRuntimeStateLive = 1;
inline constexpr std::uint8_t kRuntimeStateLost = 2;
inline constexpr std::uint8_t kRuntimeStateFailed = 3;
inline constexpr std::uint8_t kRuntimeStateRetired = 4;
// The outstanding-step byte when nothing is outstanding.
inline constexpr std::uint8_t kRuntimeStateNoStep = 10;
inline constexpr std::uint32_t kMaxRuntimeStateOperations = 4'096;
inline constexpr std::uint8_t kMaxRuntimeStateRetries = 2;
// The reply of an action cancelled before its answer.
inline constexpr std::uint8_t kCancelledActionReply = 15;
// The agent port's codes when the state's view is lost (the port's "gone", "view lost") or a navigation is refused
// ("refused", "navigation refused").
inline constexpr std::uint8_t kPortLostStatus = 2;
inline constexpr std::uint8_t kPortLostReason = 11;
inline constexpr std::uint8_t kPortRefusedStatus = 3;
inline constexpr std::uint8_t kPortRefusedReason = 10;

struct PendingRuntimeOperation {
  bool action = false;  // an action (the only kind that can be cancelled) rather than a read
  std::uint64_t identity = 0;
  std::move_only_function<void(std::uint8_t)> reply;
};

struct SemanticRuntimeFields {
  std::uint8_t phase = kRuntimeStateNew;
  bool ready = false;  // the page runtime reported ready
  std::optional<std::string> unique_context_id;
  IsolatedWorldRecord world;  // empty when not preparing
  std::string world_name;
  std::uint8_t step = kRuntimeStateNoStep;
  std::uint64_t request_serial = 1;
  std::optional<PendingRuntimeOperation> pending;
  std::optional<std::string> pending_text;
  std::uint32_t operations_done = 0;
  std::uint8_t retries = 0;
  bool runtime_enabled = false;  // "Runtime.enable" in force
  bool cleanup_owed = false;     // its "Runtime.disable" still to be sent
  bool answer_arrived = false;
  bool follow_up_expected = false;
  bool follow_up_arrived = false;
};

// The state with what its owner gives it: where a borrowed state's work goes, the machine's continuation and the
// view's agent port. `view` is the identity of the view the state serves.
struct SemanticRuntimeRecord {
  explicit SemanticRuntimeRecord(std::string world_name) { cell.try_borrow_mut()->world_name = std::move(world_name); }
  BorrowCell<SemanticRuntimeFields> cell;
  const void* view = nullptr;
  std::function<void()> owner_callback;
  std::function<void()> continuation;
  // None once only the record is left (the port ended).
  std::function<void(std::uint8_t status, std::uint8_t reason)> abandon_port_entry;
  std::function<void()> rotate_document;
};

// A fresh state with a new world name; none when no name can be made.
std::unique_ptr<SemanticRuntimeRecord> create_semantic_runtime_state();
// Whether the world record holds nothing.
bool world_record_empty(const IsolatedWorldRecord& world);

// 2 borrowed, retired or not ready; 1 ready, idle and no clean-up owed; 0 ready otherwise.
std::uint8_t state_readiness(SemanticRuntimeRecord& state);
// Whether the runtime flags agree with what is outstanding: nothing pending wants an empty world and, with no step
// outstanding, the runtime off unless its clean-up is owed (a step outstanding is then that clean-up); a pending
// operation wants its world made (its unique context id known, the record emptied) and its step outstanding.
bool runtime_flags_agree(const SemanticRuntimeFields& fields);
// True only for the state of this very view, registered as its current one, free, ready and agreeing.
bool state_ready_for_view(SemanticRuntimeRecord& state, const void* view, const SemanticRuntimeRecord* registered);
// When the answer of the outstanding request arrived: its mark (and the follow-up's when one is expected).
void mark_answer_arrived(SemanticRuntimeRecord& state, std::uint64_t serial);
// 0 the state was borrowed (retried later); 1 the pending action of `identity` was cancelled; 0 otherwise.
std::uint8_t cancel_pending_action(SemanticRuntimeRecord& state, std::uint64_t identity);

enum class RuntimeStateEvent : std::uint8_t { Loss, Refusal };
// A lost view or a refused navigation: a live port abandons its entry; only the record left, its phase moves (never
// out of retired).
void react_to_view_event(SemanticRuntimeRecord& state, RuntimeStateEvent event);
// The view's document event: 0 when a ready state starts living; 1 (the caller fails the agent port) otherwise.
std::uint8_t react_to_document_event(SemanticRuntimeRecord& state);
// The view's document rotated: the semantic document rotates while the port lives; 1 when only the record is left.
std::uint8_t react_to_document_rotated(SemanticRuntimeRecord& state);

}  // namespace nomvel::engine
