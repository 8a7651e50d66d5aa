#pragma once
// The readers that finish a bounded call once its answer has streamed to the end: each confirms that the answer
// still belongs to the page state the request was built for, runs the acceptance its kind needs, admits the finished
// call in the run budget ledger and hands the accepted result back in a new step state. They share one order of
// steps; a failure drops the pending state and nothing is retried here.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/mapping_requests.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_admission.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kTargetAnswerAmbiguous = 31;
// The admission kinds of the finished calls.
inline constexpr std::uint8_t kTargetAnswerKind = 5;
inline constexpr std::uint8_t kScreenshotAnswerKind = 4;
inline constexpr std::uint8_t kRecordAnswerKind = 2;
inline constexpr std::uint8_t kMappingAnswerKind = 3;

// A document of the page with the generation it is known at.
struct KnownDocument {
  observation::PageContextKey document{};
  std::uint64_t generation = 0;
  friend bool operator==(const KnownDocument&, const KnownDocument&) = default;
};

// The pending call as the request was built: the request, the conversation it continues, and what it was recorded
// under.
struct PendingAnswer {
  BoundedRequest request{};
  RouteIdentity route{};
  PlanningConversation conversation{};
  TurnPageRecord page_position{};
  std::uint64_t decision_counter = 0;
  Digest decision_identity{};
  observation::PageContextKey page{};
  KnownDocument document{};
  observation::ObservationAck observation{};
  TextBinding observation_binding{};
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// The current decision and page an answer must still belong to.
struct AnswerPage {
  const AgentContextRecord& context;
  observation::PageContextKey page{};
  std::vector<KnownDocument> documents{};
  std::uint64_t decision_counter = 0;
  Digest decision_identity{};
  const NavigationStateCheck& navigation_state_unchanged;
  std::uint64_t decision_time_ms = 0;  // when the current decision was taken
};

// A target choice: the refs the answer names, with the observation and the decision it answered.
struct TargetAnswer {
  std::vector<std::uint16_t> refs{};
  observation::ObservationDigest observation_digest{};
  Digest decision_identity{};
};
// What a screenshot turn's answer was accepted as.
struct ScreenshotAcceptance {
  std::string accepted{};
};

// The acceptances that belong to the page observation and the agent policy.
class AnswerAcceptance {
 public:
  virtual ~AnswerAcceptance() = default;
  // The refs of the current page's candidate nodes for a target choice, one per candidate.
  virtual std::vector<std::uint16_t> target_candidates(const observation::SemanticObservation& snapshot) const = 0;
  virtual std::expected<ScreenshotAcceptance, std::uint8_t> accept_screenshot_turn_answer(
      const observation::SemanticObservation& snapshot, const PendingAnswer& pending) const = 0;
};

// One value of a mapped record: the fragment it cites, the document it was read from, and the identity and capture
// time it is kept with.
struct MappedValue {
  std::string field{};
  std::uint16_t source_ref = 0;
  observation::PageContextKey document{};
  Digest source_identity{};
  std::uint64_t captured_at_ms = 0;
};
struct MappedRecords {
  std::vector<std::vector<MappedValue>> records{};
};

// A mapping or record answer's pending call: the common part, and what the mapping request recorded beside it.
struct PendingMappingAnswer {
  PendingAnswer answer{};
  std::shared_ptr<const observation::BoundedRead> evidence{};
  MappingIdentity recorded{};
  MappingRecordKind record_kind = MappingRecordKind::SingleRecord;
  bool screenshot_attached = false;
  Digest screenshot_digest{};
};

// The record building that belongs to the agent policy: the cited records of an accepted answer, or its refusal
// code.
class RecordBuilding {
 public:
  virtual ~RecordBuilding() = default;
  virtual std::expected<MappedRecords, std::uint8_t> build_mapped_rows(
      const observation::BoundedRead& evidence, const MappingIdentity& recorded, MappingRecordKind kind,
      const observation::SemanticObservation& observation) const = 0;
  virtual std::expected<MappedRecords, std::uint8_t> build_mapped_record(
      const observation::BoundedRead& evidence, const MappingIdentity& recorded,
      const observation::SemanticObservation& observation) const = 0;
};

// The new step state: the carried-over conversation, the request and its identities, the input test and the
// admission, with the accepted result.
template <class Result>
struct AnsweredStep {
  PendingAnswer pending{};
  TurnInputTest input{};
  ModelCallAdmission admission{};
  Result result{};
};

// (6, 21) for another decision, page or document, (6, 26) for an observation or decision digest that no longer
// matches, (6, 31) unless every named ref fits exactly one candidate; the budget notes', navigation state's, input
// test's and ledger's faults as they give them.
std::expected<AnsweredStep<TargetAnswer>, TurnFault> read_target_answer(
    PendingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    TargetAnswer answer, RunBudgetLedger& ledger, const AnswerAcceptance& acceptance);

// (6, 26) before anything else when the stored acknowledgement no longer matches the snapshot, and when the
// snapshot's identities, generations or digest differ from the recorded ones; otherwise as the target reader, with
// the acceptance's refusal under class 6. The budget notes are not applied again.
std::expected<AnsweredStep<ScreenshotAcceptance>, TurnFault> read_screenshot_turn_answer(
    PendingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    RunBudgetLedger& ledger, const AnswerAcceptance& acceptance);

// The extraction mapper's answer; the budget notes are not applied again. Class 5 when the delivered evidence is not
// the one recorded with the request; (6, 26) when the schema's digest or the evidence's guard is not the recorded
// one; (6, the code) when the records cannot be built; (6, 21) unless the evidence holds a viewport-image item
// exactly when a screenshot was attached. A value read from the attached screenshot of the mapped document is kept
// with the screenshot's delivery digest and the decision's time.
std::expected<AnsweredStep<MappedRecords>, TurnFault> read_mapping_answer(
    PendingMappingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    const observation::BoundedRead& delivered, const observation::ExtractionSchema& schema, RunBudgetLedger& ledger,
    const RecordBuilding& building);

// A single record of the evidence mapping. (6, 26) unless the delivered evidence's guard, page and observation are
// the recorded ones; (6, 21) when the evidence carries retained reads; (6, the code) when the record cannot be
// built.
std::expected<AnsweredStep<MappedRecords>, TurnFault> read_record_answer(
    PendingMappingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    const observation::BoundedRead& delivered, RunBudgetLedger& ledger, const RecordBuilding& building);

}  // namespace nomvel::agentic::agent_protocol
