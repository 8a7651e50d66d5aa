#pragma once
// What every step of a page work reads and checks around itself: the journal context it reports through, the page
// binding (the copy of the task's definition taken when the work started, which the task port must keep answering),
// the commit of a step, the check of a step's outcome against the binding, the work's result fault, the read limits
// of an observation, the node states handed to the provider and the intake of a decision's result. The task port,
// the work's context and account operations and the provider's request builders belong to the step loop and the
// model side; the work reaches them through the two interfaces below.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// The record a page reports through. `report` is what the controller's readers reach through the page-state seam.
struct JournalContext {
  WorkPageState report;
  platform::Clock::time_point call_start{};
  std::optional<ControllerFaultKind> first_fault;
  std::shared_ptr<RunClock> page_clock;
  std::optional<std::uint64_t> page_clock_ms;  // the last reading the page clock accepted
  bool has_progress_ledger = false;
  std::uint64_t progress_sequence = 0;
};

// The work's per-page record, as far as the step results read it.
struct WorkPageRecordState {
  std::optional<JournalContext> journal;  // its own
  std::uint8_t step_mark = 0;
  std::uint8_t extraction_reader = 0;  // set: the evidence goes to a separate extraction reader
};

// The active journal context while it is handed back to its owner; the base one stands in for it meanwhile.
struct HandedBackJournal {};

struct WorkJournals {
  std::optional<WorkPageRecordState> page;  // absent before it is made and after it is handed over
  std::variant<std::monostate, JournalContext, HandedBackJournal> active;  // monostate: empty
  std::optional<JournalContext> base;
};

// The journal context of the current step: the page state's own while the work has a page state, else the active
// one, else (while that is handed back) the base one. Each missing record is Contract with a site of its own; a page
// state without its journal never falls back to the active one.
ControllerResult<std::reference_wrapper<JournalContext>> current_page_state(WorkJournals& journals);

// The page-state seam over a work's journals.
class WorkJournalSource final : public PageStateSource {
 public:
  explicit WorkJournalSource(std::shared_ptr<WorkJournals> journals) : journals_(std::move(journals)) {}
  ControllerResult<std::reference_wrapper<WorkPageState>> current_page_state() override;

 private:
  std::shared_ptr<WorkJournals> journals_;
};

// A count the task port could not give.
inline constexpr std::int64_t kUnknownCount = -1;

struct DescriptorElement {
  std::int64_t count = 0;  // kUnknownCount when not known
  std::int64_t second_count = 0;
  bool closed = false;
  friend bool operator==(const DescriptorElement&, const DescriptorElement&) = default;
};
struct FirstDescriptor {
  std::vector<DescriptorElement> list;
  std::int64_t first = 0;
  std::int64_t second = 0;
  friend bool operator==(const FirstDescriptor&, const FirstDescriptor&) = default;
};
struct SecondDescriptor {
  std::string first;
  std::vector<std::string> list;
  std::string second;
  friend bool operator==(const SecondDescriptor&, const SecondDescriptor&) = default;
};
struct ReadContract {
  std::array<std::string, 3> texts;
  std::uint64_t first = 0;
  std::uint8_t first_byte = 0;
  std::uint8_t second_byte = 0;
  std::vector<std::string> list;
  std::uint64_t second = 0;
  friend bool operator==(const ReadContract&, const ReadContract&) = default;
};

// What the task port reports of the task's definition.
struct TaskDefinition {
  std::optional<FirstDescriptor> first;
  std::optional<std::string> address;
  std::optional<SecondDescriptor> second;
  std::optional<ReadContract> read;
  std::array<std::uint8_t, 9> facts{};  // facts 1 to 9
  std::uint8_t read_kind = 0;           // the read contract's kind
  std::uint8_t tenth = 0;
};

// The copy kept when the work started, with the count of what it was to cover then.
struct PageBinding {
  TaskDefinition definition;
  std::uint32_t count = 0;
};
// The second descriptor's list length, or 1 for an address alone, else 0.
std::uint32_t binding_count(const TaskDefinition& definition);
PageBinding bind_task_definition(TaskDefinition definition);

// The step a port is asked about; its content is the step loop's.
struct WorkStep {
  std::uint32_t index = 0;
};

struct WorkContextEntry {
  std::uint64_t generation = 0;
};
struct WorkCommitAnswer {
  std::uint64_t accepted = 0;
};

// The task interface the work's caller hands over.
class WorkTaskPort {
 public:
  virtual ~WorkTaskPort() = default;
  virtual TaskDefinition task_definition() = 0;
  // The step's outcome class, 0 to 3.
  virtual ControllerResult<std::uint8_t> accept_step(const WorkStep& step) = 0;
  virtual ControllerResult<WorkCommitAnswer> commit(const WorkContextEntry& entry, std::uint64_t clock_ms) = 0;
  // The state bits the node may show.
  virtual ControllerResult<std::uint8_t> node_check(const SnapshotNode& node) = 0;
};

// One node's states as the provider request carries them.
struct NodeStateEntry {
  std::uint16_t node = 0;
  std::uint8_t mask = 0;
  friend bool operator==(const NodeStateEntry&, const NodeStateEntry&) = default;
};

// What a decision call is given, after the work adapted it.
struct DecisionPromptRequest {
  std::string_view question;
  std::optional<std::vector<std::string>> list;
  bool list_flag = false;
  std::string_view done_answer;
};

struct DecisionOutcome {
  std::uint8_t code = 0;
  std::optional<WorkEventBody> record;  // none: the decision produced no record
  friend bool operator==(const DecisionOutcome&, const DecisionOutcome&) = default;
};
// A decision as its call ends: its outcome, or the policy's refusal.
using DecisionResult = std::expected<DecisionOutcome, PolicyFault>;

// What a budget refusal of a decision stands for: the decision produced no record.
inline constexpr std::uint8_t kDecisionNoRecordCode = 8;
inline constexpr std::string_view kDoneAnswerExtractionReader =
    "Ready for the separate extraction reader; not a claim of task success";
inline constexpr std::string_view kDoneAnswerEvidence = "All requested evidence is present";

// A located frame entry of the current look.
struct LocatedFrameEntry {
  std::uint32_t frame = 0;
  std::uint16_t node = 0;
  friend bool operator==(const LocatedFrameEntry&, const LocatedFrameEntry&) = default;
};
// What the locator is asked: the look's identity, two 16-bit values, copies of the work's texts and the mode.
struct LocateTargetQuery {
  std::uint64_t look = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::vector<std::string> texts;
  std::uint8_t mode = 0;
};
inline constexpr std::uint8_t kLocateInLookMode = 8;

// What the work's steps call of the page-state layer, the account and the provider's builders.
class WorkStepServices {
 public:
  virtual ~WorkStepServices() = default;
  virtual ControllerResult<void> check_context_and_store_clock() = 0;
  virtual ControllerResult<WorkContextEntry> read_context_entry() = 0;
  virtual ControllerResult<void> commit_page_account(JournalContext& journal, const WorkCommitAnswer& answer) = 0;
  virtual ControllerResult<void> settle_call_records() = 0;
  // The provider request for the node states; false when it cannot be built.
  virtual bool build_node_state_request(std::span<const NodeStateEntry> entries) = 0;
  virtual DecisionResult decision_prompt_for_observation(const DecisionPromptRequest& request) = 0;
  virtual std::optional<LocatedFrameEntry> locate_target(const LocateTargetQuery& query) = 0;
};

// The work's record of its page and context, as far as the steps here read it.
struct WorkPageRecord {
  // Settled actions in a row that observed no progress, across turns; saturating.
  std::uint8_t no_progress = 0;
  // Looks retried by a scroll or a candidate on this page; saturating.
  std::uint8_t look_retries = 0;
};

struct ControllerWork {
  BrowserContextState context;
  std::shared_ptr<WorkJournals> journals = std::make_shared<WorkJournals>();
  PageBinding binding;
  WorkTaskPort* port = nullptr;
  WorkStepServices* services = nullptr;
  std::unordered_set<std::uint16_t> known_nodes;
  std::optional<ControllerFaultKind> result_fault;
  std::shared_ptr<WorkPageRecord> page_record;
  bool busy = false;  // a click on a node the task port named is running
};

ControllerResult<std::reference_wrapper<JournalContext>> current_page_state(ControllerWork& work);
// Lets the readers of the work's context (the audit summary and records) reach its current journal context.
void attach_journal_source(ControllerWork& work);

// Contract (one site for every difference) at the first field in which the port's definition left the copy.
ControllerResult<void> check_page_binding(ControllerWork& work);
ControllerResult<void> commit_step(ControllerWork& work, const WorkStep& step, JournalContext& journal);
// Commits the step through the current journal context.
ControllerResult<void> commit_current_step(ControllerWork& work, const WorkStep& step);
// The port's outcome class for the step, checked against the binding between two binding checks.
ControllerResult<std::uint8_t> check_step_outcome(ControllerWork& work, const WorkStep& step);
// A journal fault gives way to the current journal context's first fault, when it holds one.
void record_result_fault(ControllerWork& work, ControllerFaultKind fault);
void set_step_mark(ControllerWork& work, std::uint8_t mark);
bool has_open_binding_content(const ControllerWork& work);

// The node states of the snapshot, handed to the provider's builder.
ControllerResult<std::vector<NodeStateEntry>> node_state_list(ControllerWork& work, const SemanticSnapshot& snapshot);

struct ReadLimitTriple {
  std::uint32_t bytes = 0;
  std::uint16_t nodes = 0;
  std::uint8_t depth = 0;
  friend bool operator==(const ReadLimitTriple&, const ReadLimitTriple&) = default;
};
struct ObservationReadLimits {
  std::array<ReadLimitTriple, 3> triples;
  bool read_contract = false;  // the binding holds a read contract of a kind other than 0
  friend bool operator==(const ObservationReadLimits&, const ObservationReadLimits&) = default;
};
inline constexpr std::array<ReadLimitTriple, 3> kLargeReadLimits{{{32'768, 320, 4}, {32'768, 0, 2}, {16'384, 320, 1}}};
inline constexpr std::array<ReadLimitTriple, 3> kSmallReadLimits{{{16'384, 128, 4}, {16'384, 0, 1}, {16'384, 128, 1}}};
ObservationReadLimits observation_read_limits(const ControllerWork& work);

// Locates in the look by lookup mode 8, with the work's texts.
std::optional<LocatedFrameEntry> locate_in_current_look(ControllerWork& work, std::uint64_t look, std::uint16_t first,
                                                        std::uint16_t second, std::span<const std::string> texts);

// Adapts the caller's request to the work's evidence route and asks the decision.
DecisionResult run_work_decision(ControllerWork& work, std::string_view question,
                                 std::optional<std::vector<std::string>> list, bool list_flag);
// Settles the call records, checks the work and turns the decision's result into its outcome.
ControllerResult<DecisionOutcome> take_decision_result(ControllerWork& work, DecisionResult result);

}  // namespace nomvel::agent_controller
