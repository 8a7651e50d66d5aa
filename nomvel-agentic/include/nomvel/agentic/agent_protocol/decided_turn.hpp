#pragma once
// The controller's record of one decided model turn, and of one action whose outcome was verified in a fresh
// observation. The step checks between two turns take a decided turn by value and hand it back extended, or consume
// it with a refusal: a turn is never copied, so no second copy can outlive a refusal and be continued by mistake.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/act_target_set.hpp"
#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::agent_protocol {

// Makes the record that holds it move-only while keeping it an aggregate.
struct MoveOnlyRecord {
  MoveOnlyRecord() = default;
  MoveOnlyRecord(const MoveOnlyRecord&) = delete;
  MoveOnlyRecord& operator=(const MoveOnlyRecord&) = delete;
  MoveOnlyRecord(MoveOnlyRecord&&) = default;
  MoveOnlyRecord& operator=(MoveOnlyRecord&&) = default;
};

enum class ActionProof : std::uint8_t {
  PageDialogOpened,
  PageDialogClosed,
  TargetState,
  ExactTargetValue,
  TargetValueChanged,
  ExactSelection,
  SelectionChanged,
  Navigation,
  Dialog,
  Scroll,
  PageChanged,
};

enum class PostconditionKind : std::uint8_t {
  PageDialogOpened,
  PageDialogClosed,
  TargetState,
  TargetValueMatchesInput,
  TargetValueChanged,
  TargetSelectionMatchesOption,
  TargetSelectionChanged,
  NavigationCommitted,
  Dialog,
  ScrollPositionChanged,
  PageChanged,
};
enum class TargetStateName : std::uint8_t { Checked, Selected, Expanded, Disabled, Required, Invalid, Focused };
enum class DialogPresence : std::uint8_t { Present, Absent };

// The verification an action asked for; `state` and `present` belong to TargetState, `dialog` to Dialog.
struct ActionPostcondition {
  PostconditionKind kind = PostconditionKind::PageChanged;
  TargetStateName state = TargetStateName::Checked;
  bool present = false;
  DialogPresence dialog = DialogPresence::Present;
};

// The page wire's scroll words: the ledger records what the decoded action asked.
using ScrollDirection = wires::ScrollDirection;
using ScrollAmount = wires::ScrollAmount;
struct ActionScroll {
  ScrollDirection direction = ScrollDirection::Down;
  ScrollAmount amount = ScrollAmount::Page;
};

struct VerifiedActionOutcome {
  observation::ObservationAck issued{};  // the observation the action was issued against, with its generation
  observation::ObservationAck fresh{};   // the observation the outcome was seen in
  std::shared_ptr<const observation::SemanticObservation> fresh_observation{};
  bool fresh_generation_from_top_frame = false;  // else the observation's own generation counts
  std::uint64_t step_sequence = 0;
  ActOperation operation = ActOperation::Click;
  ActionProof proof = ActionProof::PageChanged;
  ActionPostcondition postcondition{};
  std::uint8_t batch_ordinal = 0;
  std::optional<std::string> target_role{};
  std::optional<ActionScroll> scroll{};
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// What the model has already done on the current document, as it is shown the next turn.
struct ActionProgressLedger {
  observation::PageContextKey document{};
  std::uint64_t verified_count = 0;
  std::uint64_t last_step_sequence = 0;
  std::uint8_t last_batch_ordinal = 0;
  std::uint64_t last_fresh_generation = 0;
  std::vector<std::string> recent_entries{};  // compact JSON objects, oldest first, at most 8
  std::vector<std::string> result_lines{};    // oldest first, at most 12
  std::string marker{};                       // the host note, at most 6,144 bytes
  std::uint64_t size = 0;                     // the marker's bytes and every result line's
};

// The scopes a look of one page state is recorded under, by their model-facing names.
enum class CaptureScope : std::uint8_t { Initial, Region, Subtree, SurroundingText, TextSearch };
inline constexpr std::size_t kMaxInspections = 8;

struct CaptureWindow {
  std::uint16_t before = 0;
  std::uint16_t after = 0;
  friend bool operator==(const CaptureWindow&, const CaptureWindow&) = default;
};

// One look taken of the page state.
struct InspectionCapture {
  CaptureScope scope = CaptureScope::Initial;
  std::uint64_t generation = 0;           // of the captured first frame
  std::optional<std::uint64_t> anchor{};  // the anchor node's runtime key; none for initial
  std::optional<CaptureWindow> window{};  // surrounding text only
  std::optional<std::string> query{};     // text search only
  std::uint16_t nodes = 0;
  std::uint16_t matched_sources = 0;
  bool incomplete = false;                 // the captured frame had not finished loading
  bool preceding_scoped_failed = false;    // a fallback after a scoped look whose anchor was gone
  friend bool operator==(const InspectionCapture&, const InspectionCapture&) = default;
};

// A text passage a surrounding-text or text-search look found, kept as evidence.
struct RetainedPassage {
  bool preview_truncated = false;
  CaptureScope scope = CaptureScope::SurroundingText;
  std::uint64_t snapshot = 0;
  std::string text{};  // at most 512 bytes
  friend bool operator==(const RetainedPassage&, const RetainedPassage&) = default;
};

// The looks taken of the current page state, the passages they found and what happened at the last step. The page
// identity is that of the newest recorded look.
struct InspectionProgress {
  observation::PageContextKey document{};
  std::uint16_t node_total = 0;
  std::vector<InspectionCapture> captures{};
  std::vector<RetainedPassage> passages{};  // at most 12, oldest first
  std::optional<std::string> last_step{};
  std::string rendered_text{};             // the block a checkpoint shows, once rendered
  std::string retained_passages_text{};    // empty with no passage
};

// The page the turn was decided on.
struct TurnPageRecord {
  observation::PageContextKey document{};
  std::uint64_t generation = 0;
  std::uint64_t tab_counter = 0;
  std::uint64_t step_counter = 0;
  friend bool operator==(const TurnPageRecord&, const TurnPageRecord&) = default;
};

// The step a turn's answer is carried out as; a later step has a greater sequence.
struct StepIdentity {
  std::array<std::uint8_t, 48> identity{};
  observation::ObservationDigest digest{};
  std::uint64_t sequence = 0;
};

// What a read expects to find: no outcome, or the one outcome with that number.
struct ExpectedOutcome {
  std::optional<std::uint16_t> number{};
};

// A finished step as the step history keeps it.
struct StepRecord {
  observation::ObservationAck recorded{};
  std::string text{};
};

struct ExtractionRequest {
  std::uint64_t schema_id = 0;
  observation::ScopeKind scope = observation::ScopeKind::Initial;
  std::optional<std::uint16_t> target{};
};

struct TurnRefusal {
  std::uint8_t code = 0;
  std::uint8_t field_kept_kind = 0;
  bool refused_before = false;
  bool repeated_proposal = false;
};

struct ActRefusal {
  std::uint16_t target_ref = 0;
  std::uint8_t advertised_operations = 0;
  std::uint8_t role = 0;
  std::uint8_t operation = 0;
  std::uint8_t detail = 0;
  bool search_not_run = false;
  bool scrolled = false;
};

inline constexpr std::uint64_t kMaxTurnTextBytes = 262'144;

struct DecidedTurn {
  std::uint8_t tool = 0;  // the BrowserTool index the model called
  ModelRoute route{};
  observation::ObservationAck shown{};
  std::string arguments{};  // the call's raw argument text
  bool look = false;
  std::optional<InspectionProgress> inspection{};
  std::vector<StepRecord> step_history{};
  std::optional<ActionProgressLedger> action_progress{};
  TurnPageRecord page{};
  StepIdentity step{};
  std::optional<ExpectedOutcome> expected_outcome{};
  std::optional<ActTargetSet> act_targets{};  // kept for the observation shown
  std::optional<std::string> requested_address{};
  std::optional<ExtractionRequest> extraction{};
  std::string remembered_target{};
  std::uint8_t follow_up = 0;
  TurnRefusal refusal{};
  ActRefusal act_refusal{};
  std::uint64_t total_text_bytes = 0;  // the bounded texts the checkpoint limits; at most 262,144
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

}  // namespace nomvel::agentic::agent_protocol
