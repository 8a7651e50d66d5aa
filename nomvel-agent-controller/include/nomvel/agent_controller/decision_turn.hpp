#pragma once
// One turn of a page work in which the fixed-prompt decision service, not the page model, picks the next operation:
// the turn takes the service's answers about the current observation, runs the record-rows and read decisions when
// the work collects records, turns the answers into at most one proposal, hands it to the task port, dispatches the
// prepared action and waits for the page to settle. The decision service's projections, the step loop's waits and
// the task port's proposal operations are reached through `DecisionTurnServices`; each wait in it already races the
// work's context watch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/retained.hpp"
#include "nomvel/agent_controller/work_page.hpp"
#include "nomvel/agent_controller/work_page_tails.hpp"

namespace nomvel::agent_controller {

namespace proposal_kind {
inline constexpr std::uint16_t kClick = 0;
inline constexpr std::uint16_t kType = 1;
inline constexpr std::uint16_t kScroll = 2;
inline constexpr std::uint16_t kDone = 3;
inline constexpr std::uint16_t kBlocked = 4;
inline constexpr std::uint16_t kNone = 5;
inline constexpr std::uint16_t kMismatch = 6;
}  // namespace proposal_kind

struct DecisionProposal {
  std::uint64_t ack = 0;  // the observation the answers were taken against
  std::uint16_t kind = proposal_kind::kNone;
  std::uint16_t node = 0;  // one-based reference of the snapshot
  friend bool operator==(const DecisionProposal&, const DecisionProposal&) = default;
};

// The service's answers, as far as the turn reads them itself.
struct DecisionAnswers {
  std::uint64_t ack = 0;
  std::vector<std::uint16_t> offered;  // the nodes the answers offer, in order
  std::optional<std::string> wall;     // the "wall" choice
  std::uint32_t id = 0;                // the projections' own handle on the answers
};

// A retained read projection of an earlier read decision.
struct RetainedLook {
  std::uint32_t fragments = 0;
  std::optional<std::uint32_t> count;
  bool content = false;
  bool usable() const { return fragments > 0 && count.has_value() && content; }
};
struct RowChoice {
  std::uint32_t first_count = 0;
  std::uint32_t second_count = 0;
};
struct ReadProjection {
  bool complete = false;
  bool prefers_action = false;
  RetainedLook look;
};

struct FetchedAnswers {
  std::expected<bool, DecisionFault> challenge = false;
  std::optional<DecisionAnswers> answers;
};
struct PreparedAction {
  std::uint32_t id = 0;
};
struct SettleResult {
  std::optional<StepState> settled;  // with a fresh observation, or none
  bool progress = false;
};
struct ConsumedReadAnswer {
  std::uint8_t kind = 0;  // 3: rows
  std::uint32_t id = 0;
};
struct BoxedReadCall {
  std::uint32_t id = 0;
};
struct ReadCallAnswer {
  std::uint32_t id = 0;
};
using ReadCallEnd = std::variant<ReadCallAnswer, PageEventMessage, ControllerFaultKind>;
struct CandidateOffer {
  std::uint16_t kind = proposal_kind::kNone;
  std::uint16_t node = 0;
};
// What the captures check of a read says: none is success.
using CaptureVerdict = std::optional<ReadFault>;

class DecisionTurnServices {
 public:
  virtual ~DecisionTurnServices() = default;
  // Step loop waits.
  virtual ControllerResult<bool> observe_page_afresh() = 0;  // true: the work is finished
  virtual std::uint8_t readiness() = 0;
  virtual ControllerResult<DecisionAnswers> decide_page_observation_under_watch(
      std::span<const NodeStateEntry> states) = 0;
  virtual ControllerResult<FetchedAnswers> fetch_decision_answers() = 0;
  virtual ControllerResult<void> follow_up_wait() = 0;
  // Projections; each checks the answers against the acknowledgement.
  virtual std::expected<RowChoice, DecisionFault> project_rows(const DecisionAnswers& answers) = 0;
  virtual std::expected<ReadProjection, DecisionFault> project_read(const DecisionAnswers& answers) = 0;
  virtual std::expected<bool, DecisionFault> more_below(const DecisionAnswers& answers, std::uint64_t ack) = 0;
  virtual DecisionProposal project_operation(const DecisionAnswers& answers, std::uint64_t ack) = 0;
  virtual bool look_fits(const ReadProjection& projection, const RetainedLook& look, bool stale) = 0;
  // Decision calls.
  virtual ControllerResult<StepState> run_record_rows_call(const RowChoice& rows) = 0;
  virtual ControllerResult<BoxedReadCall> read_step(std::optional<RetainedLook> look) = 0;
  virtual ReadCallEnd map_read_decision_watched(const BoxedReadCall& call) = 0;
  virtual void signal_run_cancellation() = 0;
  virtual bool push_page_event(const PageEventMessage& message) = 0;
  virtual std::vector<std::uint32_t> collect_extraction_rows(const ConsumedReadAnswer& answer) = 0;
  // The run budget ledger.
  virtual std::expected<std::uint32_t, PolicyFault> remaining_call_budget() = 0;
  virtual bool admit_against_grant(const PreparedAction& action) = 0;
  virtual ControllerResult<void> check_ownership(const PreparedAction& action) = 0;
  // The task port.
  virtual ControllerResult<std::optional<PreparedAction>> propose(const DecisionProposal& proposal,
                                                                  const StepState& state) = 0;
  virtual ControllerResult<DispatchRecord> prepare_dispatch(const PreparedAction& action) = 0;
  virtual ControllerResult<void> adopt(const StepState& state) = 0;
  virtual ControllerResult<ConsumedReadAnswer> consume_read_answer(const ReadCallAnswer& answer) = 0;
  virtual std::uint16_t locate_consent_control() = 0;
  virtual CandidateOffer offer_candidate() = 0;
  // Reads after an action.
  virtual ControllerResult<std::uint32_t> read_observation_bounded(std::uint32_t bytes, std::uint32_t entries) = 0;
  virtual CaptureVerdict read_retained_captures(std::uint32_t fragment) = 0;
  virtual ControllerResult<SettleResult> settle_after_decision(const PreparedAction& action,
                                                               const DispatchRecord& dispatch) = 0;
};

// The page record's side of the turn.
struct DecisionTurnPage {
  std::optional<DecisionAnswers> pending_answers;
  bool local_only = false;
  bool observe_first = false;
  std::uint8_t position = 0;
  bool record_rows_request = false;  // one list collection that wants at least 2 rows
  bool read_request = false;
  bool keeps_records = false;
  bool more_rows = false;  // the task definition's more-rows flag
  bool proposals_enabled = false;
  bool proposal_gate_open = false;
  bool action_allowance = false;
  bool action_record = false;
  std::vector<std::uint32_t> rows;  // the work's rows
  std::uint32_t read_cursor = 0;
};

inline constexpr std::uint32_t kCaptureReadBytes = 49'152;
inline constexpr std::uint32_t kCaptureReadEntries = 256;
inline constexpr std::uint32_t kRowsCaptureReadBytes = 131'072;
inline constexpr std::uint32_t kRowsCaptureReadEntries = 768;
inline constexpr std::uint32_t kFollowUpCounter = 32;
inline constexpr std::uint32_t kProposalCallReserve = 3;

namespace work_event_kind {
inline constexpr std::uint8_t kDecisionTurnOpened = 13;
inline constexpr std::uint8_t kDecisionTurnLocalOnly = 8;
}  // namespace work_event_kind

struct DecisionTurn {
  ControllerWork& work;
  DecisionTurnServices& services;
  DecisionTurnPage* page = nullptr;  // absent: the page record is gone
  std::uint32_t* journal_counter = nullptr;
};

ControllerResult<StepState> run_decision_turn(DecisionTurn turn, const WorkStep& step, StepState state);
ControllerResult<StepState> run_read_decision_call(DecisionTurn turn, const BoxedReadCall& call, StepState state);
ControllerResult<void> read_turn_captures(DecisionTurn turn);
ControllerResult<std::uint64_t> page_clock_checked(DecisionTurn turn);
// The agent context port's code for the record, or 13 without a port (the record is released).
std::uint8_t send_port_dispatch(AgentContextPort* port, DispatchRecord record);

}  // namespace nomvel::agent_controller
