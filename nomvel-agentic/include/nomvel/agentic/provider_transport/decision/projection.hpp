#pragma once
// The fixed-prompt decisions over one observed page: the projection puts the code-owned questions of a turn (is
// this a bot wall, is the evidence here, which single operation comes next and on which node, which nodes are
// records, which node holds a column) as one decision request whose state is the page written as untrusted text;
// the readers turn the routed answers back into small decisions. Every reader first proves that the decided
// projection still belongs to the page it was made for: a page that changed in between reads as stale, never as an
// answer about the new page. Only refs of the projection's shown-node set are ever accepted back from an answer.
//
// Refusals are one code byte: 0 not applicable (the controller decides nothing this turn), 1 failed.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/decision/contract.hpp"
#include "nomvel/decision/routing.hpp"
#include "nomvel/decision/schema.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::uint8_t kProjectionNotApplicable = 0;
inline constexpr std::uint8_t kProjectionFailed = 1;

inline constexpr std::size_t kDecisionStateTextReserve = 8'192;
inline constexpr std::uint32_t kMaxDecisionStateTextBytes = 49'152;
// Options of its own a choice question may carry; the wire adds "none".
inline constexpr std::size_t kMaxProjectedChoiceOptions = 254;
inline constexpr std::size_t kMaxLabelParagraphBytes = 160;
inline constexpr std::size_t kReadGroupSize = 12;
inline constexpr std::size_t kMaxEvidenceRefsPerGroup = 6;
inline constexpr std::size_t kMaxEvidenceRefs = 64;
inline constexpr double kEvidenceFloor = 0.04;
inline constexpr double kEvidenceShareOfBest = 0.125;
// In the fixed-prompt decisions a probability of at least one half is yes.
inline constexpr double kDecisionYes = 0.5;

// Bit 0 of the disclosure permission lets "sensitive" nodes be shown.
inline constexpr std::uint64_t kDiscloseSensitiveNodes = 1;

struct DisclosurePermission {
  std::uint64_t flags = 0;
  std::uint64_t companion = 0;
  std::optional<observation::Id128> id{};
  friend bool operator==(const DisclosurePermission&, const DisclosurePermission&) = default;
};

// The page a decision is asked for and what may be disclosed of it; copied into every projection.
struct DecisionPageBinding {
  DisclosurePermission disclosure{};
  observation::PageContextKey page{};  // equal to the observation's context for a projection to be made
  observation::Id128 binding_id{};
  std::uint64_t binding_value = 0;
  friend bool operator==(const DecisionPageBinding&, const DecisionPageBinding&) = default;
};
// Equal but for the disclosure's identifier, which is compared only when both carry one.
bool decision_bindings_match(const DecisionPageBinding& stored, const DecisionPageBinding& current);

// The refs an agent turn offers, with the operation bits it allows on each (bit 0 click, bit 1 fill, bit 4 scroll).
struct OfferedTarget {
  std::uint16_t ref = 0;
  std::uint8_t operations = 0;
  friend bool operator==(const OfferedTarget&, const OfferedTarget&) = default;
};
struct OfferedTargets {
  std::vector<OfferedTarget> entries{};
  observation::PageContextKey context{};
  std::uint64_t generation = 0;
  observation::ObservationDigest digest{};
  friend bool operator==(const OfferedTargets&, const OfferedTargets&) = default;
};
bool offered_targets_valid(const OfferedTargets& offered, const observation::SemanticObservation& observation);

// What a record request asks of this page.
struct RecordWork {
  decision::RecordWorkKind kind = decision::RecordWorkKind::None;
  std::uint32_t item_limit = 0;  // of the Rows column, for rows
  observation::ExtractionSchema request{};
  std::vector<observation::SchemaField> columns{};  // the working columns
  std::optional<std::string> subject_name{};
  bool read = false;
  friend bool operator==(const RecordWork&, const RecordWork&) = default;
};
RecordWork record_work_for_request(const observation::ExtractionSchema& request);
decision::RecordWorkShape record_work_shape(const RecordWork& work);

struct DecisionProjection {
  DecisionPageBinding binding{};
  std::optional<RecordWork> record_work{};
  observation::ObservationDigest ack_digest{};
  std::vector<std::uint16_t> scroll_refs{};  // in document order
  decision::DecisionRequest request;
  std::vector<std::uint16_t> shown{};  // ascending
  bool light_clicks = false;
};

struct DecidedProjection {
  DecisionProjection projection;
  // The accepted answers; a choice of "none" outside the class that takes it is kept as a choice of "none".
  std::map<std::string, decision::AnswerValue, std::less<>> answers{};
  decision::QuestionClasses classes{};
  std::optional<decision::DecisionRequest> pending{};
  // Per pending question, the code its routing falls back on when the model attempt gives it no answer.
  std::map<std::string, std::uint8_t, std::less<>> pending_codes{};
};

inline constexpr std::uint8_t kOperationClick = 0;
inline constexpr std::uint8_t kOperationType = 1;
inline constexpr std::uint8_t kOperationScroll = 2;
inline constexpr std::uint8_t kOperationDone = 3;
inline constexpr std::uint8_t kOperationBlocked = 4;
inline constexpr std::uint8_t kOperationUnanswered = 5;
inline constexpr std::uint8_t kOperationInvalid = 6;

// For codes 0 to 4 the acknowledgement is of the observation it was decided on; for 5 and 6 only the code counts.
struct DecidedOperation {
  observation::ObservationAck ack{};
  std::uint8_t code = kOperationUnanswered;
  std::uint16_t ref = 0;
  friend bool operator==(const DecidedOperation&, const DecidedOperation&) = default;
};

// The request of one decision turn over the observation. In view mode the controller passes no record request and
// a clear records flag; the records flag is set only with a record request, for the turn's records decision.
std::expected<DecisionProjection, std::uint8_t> decision_prompt_for_observation(
    const observation::SemanticObservation& observation, std::string_view objective, const OfferedTargets& offered,
    const DecisionPageBinding& binding, const observation::ExtractionSchema* record_request, bool records, bool view);

// The state text of the shown nodes, at most 49,152 bytes; 1 past it.
std::expected<std::string, std::uint8_t> render_decision_observation(
    const observation::SemanticObservation& observation, std::span<const std::uint16_t> shown,
    const std::map<std::uint16_t, std::uint8_t>& offered);

// 1 for 255 options or more; otherwise the wire's own fault as a number.
std::expected<decision::DecisionQuestion, std::uint8_t> make_choice_question(std::string instructions,
                                                                             decision::DecisionOptions options);

// The records a record plan chose, as the cell questions ask about them.
struct PlannedRecord {
  std::uint16_t anchor = 0;              // the record's root
  std::vector<std::uint16_t> members{};  // refs, in document order
  std::uint16_t title = 0;               // 0: none
  std::uint16_t link = 0;                // 0: none
  friend bool operator==(const PlannedRecord&, const PlannedRecord&) = default;
};
// Where each record's cell of a column comes from: its title node, its link node, a fixed member (by index into the
// record's members), a "cell_" question, or no node.
inline constexpr std::uint8_t kTitleSlot = 0;
inline constexpr std::uint8_t kLinkSlot = 1;
inline constexpr std::uint8_t kMemberSlot = 2;
inline constexpr std::uint8_t kCellQuestionSlot = 3;
inline constexpr std::uint8_t kNoNodeSlot = 4;
struct DecisionRecordPlan {
  DecisionPageBinding binding{};
  observation::ObservationDigest ack_digest{};
  std::vector<PlannedRecord> records{};
  std::vector<std::uint8_t> column_slots{};   // one per working column of the request, in column order
  std::vector<std::uint16_t> slot_members{};  // per column, the member index of a fixed-member slot
  RecordWork record_work{};
  friend bool operator==(const DecisionRecordPlan&, const DecisionRecordPlan&) = default;
};
bool record_plan_matches(const DecisionRecordPlan& plan, const DecisionPageBinding& binding,
                         const observation::SemanticObservation& observation);
std::expected<DecisionProjection, std::uint8_t> project_record_cells(
    const observation::SemanticObservation& observation, std::string_view objective, const DecisionPageBinding& binding,
    const DecisionRecordPlan& plan);

// The service's answers, or the kind of its failure (the decision service call's codes).
enum class DecisionServiceCode : std::uint8_t;
using DecisionServiceOutcome = std::expected<decision::DecisionReading, DecisionServiceCode>;
std::expected<DecidedProjection, std::uint8_t> apply_decision_answers(DecisionProjection projection,
                                                                      const DecisionServiceOutcome& outcome);

bool decision_input_matches_observation(const DecidedProjection& decided,
                                        const observation::SemanticObservation& observation,
                                        const DecisionPageBinding& binding);

// (usable, value): value 0 no, 1 yes, 2 no answer.
struct YesNoReading {
  bool usable = false;
  std::uint8_t value = 0;
  friend bool operator==(const YesNoReading&, const YesNoReading&) = default;
};
YesNoReading read_challenge_answer(const DecidedProjection& decided,
                                   const observation::SemanticObservation& observation,
                                   const DecisionPageBinding& binding);
YesNoReading read_more_below_answer(const DecidedProjection& decided,
                                    const observation::SemanticObservation& observation,
                                    const DecisionPageBinding& binding);

DecidedOperation decide_next_operation(const DecidedProjection& decided,
                                       const observation::SemanticObservation& observation,
                                       const DecisionPageBinding& binding);
// A click or scroll target the agent chose itself.
DecidedOperation accept_target_operation(const DecidedProjection& decided,
                                         const observation::SemanticObservation& observation,
                                         const DecisionPageBinding& binding, std::uint8_t code, std::uint16_t ref);
DecidedOperation first_scroll_operation(const DecidedProjection& decided,
                                        const observation::SemanticObservation& observation,
                                        const DecisionPageBinding& binding);

struct CheckedDecidedAction {
  observation::PreparedActionBatch prepared;
  DecidedOperation operation;
};
// The proposed action prepared, when it is the decided operation on the decided target of an observation that
// still stands; nothing otherwise.
std::optional<CheckedDecidedAction> check_decided_action(const DecidedOperation& operation,
                                                         const observation::ProposedPageAction& proposed,
                                                         const observation::SemanticObservation& observation,
                                                         std::uint64_t action_number,
                                                         std::span<const observation::PageContextIdentity> identities);

// The evidence refs the "any_" and "find_" answers chose, in document order, at most 64; none when an answer has
// another form than its question.
std::optional<std::vector<std::uint16_t>> read_evidence_answers(const DecidedProjection& decided,
                                                                const observation::SemanticObservation& observation,
                                                                const RecordWork& work);

// Counter kind × 4 + band, each stopping at 255.
std::array<std::uint8_t, 12> tally_answer_confidence_by_kind(const DecidedProjection& decided);
// Counter per question class of the answered keys, each stopping at 255.
std::array<std::uint8_t, 10> tally_answers_by_label_class(const DecidedProjection& decided);

}  // namespace nomvel::agentic::provider_transport
