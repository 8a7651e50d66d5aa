#pragma once
// Around a work's one pending action: the two target checks that bound the settle waits, the next due time of its
// settlement, and the page account, the observed page state that later actions are checked against, committed with
// replay protection. The settlement schedule and the semantic model's comparison are the page model's; what is asked
// of them is declared here.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/action.hpp"
#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/settle.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// ---- Target guards and due times -----------------------------------------------------------------------------

struct TargetEntry {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t generation = 0;
  std::string text;
  friend bool operator==(const TargetEntry&, const TargetEntry&) = default;
};

struct DueRecord {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const DueRecord&, const DueRecord&) = default;
};

struct SettledActionOutcome {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const SettledActionOutcome&, const SettledActionOutcome&) = default;
};

struct PendingAction {
  TargetEntry target;
  platform::Clock::time_point deadline{};
  std::uint8_t relay_state = 0;  // 0 before any relay result
  std::optional<DueRecord> due;
};

// What the settle guards ask of the page model.
class ActionSettlementModel {
 public:
  struct NextDue {
    platform::Clock::time_point at{};
  };
  struct Settled {
    SettledActionOutcome outcome;
  };
  struct Refused {};
  using ScheduleAnswer = std::variant<NextDue, Settled, Refused>;

  virtual ~ActionSettlementModel() = default;
  // Whether the look's entry is the action's target, unchanged.
  virtual bool target_unchanged(const TargetEntry& target, const TargetEntry& in_look) = 0;
  virtual ScheduleAnswer schedule(const DueRecord& due, platform::Clock::time_point now) = 0;
};

struct PendingActionWork {
  std::optional<PendingAction> pending;
  std::optional<SettledActionOutcome> outcome;
  ActionSettlementModel* model = nullptr;
};

// Within this much of the action's deadline a target is no longer waited on.
inline constexpr std::chrono::milliseconds kTargetChangeMargin{800};
inline constexpr std::chrono::milliseconds kTargetPresenceMargin{400};

bool target_may_change(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                       platform::Clock::time_point now);
bool target_still_present(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                          platform::Clock::time_point now);

struct ActionSettled {};
// The next due time of the pending action's settlement, or settled (its outcome then in the work's slot).
ControllerResult<std::variant<platform::Clock::time_point, ActionSettled>> next_action_due_time(
    PendingActionWork& work, platform::Clock::time_point now);

// ---- Page accounts -------------------------------------------------------------------------------------------

inline constexpr std::uint64_t kAccountMaxAgeMs = 30'000;
using AccountKey = std::array<std::uint8_t, 16>;

struct PageAccount {
  std::array<std::uint64_t, 3> generations{};  // context, navigation, frame
  std::array<std::uint8_t, 16> ids{};
  std::uint64_t account_generation = 0;
  std::optional<std::uint64_t> second_generation;
  std::uint64_t captured_ms = 0;
  AccountKey key{};
  std::vector<std::uint8_t> contents;
  friend bool operator==(const PageAccount&, const PageAccount&) = default;
};

// The keys a work committed, within the room fixed when the work was made: 2 × turn limit + action allowance + 1.
class AccountKeyList {
 public:
  AccountKeyList(std::uint8_t turn_limit, std::uint32_t action_allowance, AccountKey initial)
      : capacity_(2 * std::size_t{turn_limit} + action_allowance + 1) {
    keys_.reserve(capacity_);
    keys_.push_back(initial);
  }
  bool contains(const AccountKey& key) const;
  bool full() const { return keys_.size() >= capacity_; }
  void append(const AccountKey& key) { keys_.push_back(key); }
  std::size_t size() const { return keys_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::vector<AccountKey> keys_;
};

struct PageAccountWork {
  BrowserContextState* context = nullptr;  // its clock, its stop check and the work's stopped status
  bool call_in_flight = false;
  bool action_pending = false;
  bool settlement_pending = false;
  bool unsettled_run_usage = false;  // what the run ledger reports
  PageAccount current;
  AccountKeyList keys;
};

// Whether `next` may replace `current`; every refusal is Browser(Account) with its reason.
ControllerResult<void> check_page_account(PageAccountWork& work, const PageAccount& next, const PageAccount& current);
// Commits `next` and keeps its key; an account identical to the current one is kept as it is. A refusal becomes the
// work's stopped status.
ControllerResult<void> commit_page_account(PageAccountWork& work, const PageAccount& next);

// ---- Proposals and dispatch admission ------------------------------------------------------------------------

inline constexpr std::uint8_t kActProposalEvent = 18;
inline constexpr std::uint8_t kActTool = 1;
inline constexpr char kSettlementWaitRefusal[] =
    "Use immediate or mutation_quiet settlement with at least 2000 milliseconds";

struct ActCall {
  std::uint8_t tool = kActTool;
  struct Action {
    TargetEntry target;
    EffectClass effect = EffectClass::Read;
    bool directly_checkable = true;  // its settlement is of a kind checked on the page
    bool extra_flags = false;
    std::uint32_t settle_wait_ms = 0;
    std::vector<std::uint8_t> request;
  };
  std::vector<Action> actions;
};

// An action the controller does not prepare itself, handed back for the caller's own handling.
struct CallerOutcome {
  std::vector<std::uint8_t> record;
};
struct PreparedProposal {
  std::array<std::uint8_t, 32> approval{};
  std::vector<std::uint8_t> request;
  std::vector<TargetEntry> targets;
};
using ActProposalResult = std::variant<PreparedProposal, CallerOutcome>;

// The request contract's and the page model's side of a proposal.
class ActProposalRules {
 public:
  struct Validated {};
  using Validation = std::variant<Validated, ActionFaultDetail, CallerOutcome>;
  virtual ~ActProposalRules() = default;
  virtual Validation validate_act_call(const ActCall& call) = 0;
  virtual std::expected<std::array<std::uint8_t, 32>, ActionFaultDetail> prepared_approval_digest(
      const ActCall::Action& action, const TargetEntry& entry) = 0;
};

struct ActionWorkState {
  BrowserContextState* context = nullptr;  // its stop check, its clock, the work's stopped status
  std::uint32_t action_count = 1;
  std::uint32_t action_allowance = 0;
  std::optional<ActionAttempt> pending;
  std::shared_ptr<WorkEventJournal> journal;
  // The page state's two pending-record lists, by their lengths; an action retires only while both are empty.
  std::size_t pending_records_a = 0;
  std::size_t pending_records_b = 0;
  bool retained_slot_terminal = true;
  std::optional<ActionAttempt> retained_terminal;
  std::optional<SettledActionOutcome> outcome;
};

// Checks one act proposal; the text that tells the model to change its settlement wait is kSettlementWaitRefusal.
ControllerResult<ActProposalResult> propose_act_action(ActionWorkState& work, const ActCall& call,
                                                       const std::vector<TargetEntry>& targets,
                                                       ActProposalRules& rules);
// The text the model reads for a refused proposal, when the refusal has one.
std::optional<std::string_view> act_refusal_text(const ControllerFaultKind& fault);

// Builds the pending action's attempt; the policy, supervisor and native side stand behind it.
class DispatchAttemptBuilder {
 public:
  struct Built {
    ActionAttempt attempt;
    std::optional<ActionDispatchRecord> dispatch;
  };
  virtual ~DispatchAttemptBuilder() = default;
  virtual std::expected<Built, ActionFaultDetail> build_attempt() = 0;
};

// Admits the pending action's dispatch and keeps its attempt in the pending slot.
ControllerResult<ActionDispatchRecord> admit_action_dispatch(ActionWorkState& work, DispatchAttemptBuilder& builder);

// ---- Retiring finished actions -------------------------------------------------------------------------------

inline constexpr std::uint8_t kRetainedTerminalTaken = 25;
inline constexpr std::uint8_t kRetainedTerminalRecorded = 26;
enum class RetainedTerminalSite : std::uint8_t { AssessedFirst, AssessedSecond, ParkedClaim, TakenOutcome, Retired };

struct RetainedTerminalRecord {
  bool terminal = false;
  std::optional<std::uint8_t> outcome_status;  // present once the outcome completed
};

// The run's side of journalling a retained terminal action: the ledger's and the metrics' replay check, and the
// supervisor's record.
class RetainedTerminalJournal {
 public:
  virtual ~RetainedTerminalJournal() = default;
  virtual bool check_preflight_replay(const RetainedTerminalRecord& record) = 0;
  virtual bool supervisor_records(const RetainedTerminalRecord& record) = 0;
  virtual WorkEventJournal& journal() = 0;
};

// Journals a retained terminal action through the journal context, with event 25 for a taken outcome and 26
// otherwise; false without a journal context or when any part refused. A record that is not terminal is a
// programming fault.
bool record_retained_terminal(RetainedTerminalJournal* journal, const RetainedTerminalRecord& record,
                              RetainedTerminalSite site);

// Moves a finished pending action to the retained terminal slot; an unfinished one stays pending.
ControllerResult<void> retire_finished_action(ActionWorkState& work, RetainedTerminalJournal* journal,
                                              ResultRevalidation& revalidation);

// The relayed outcome number `ordinal` of the pending action.
class OutcomeRelay {
 public:
  struct NothingYet {};
  struct Settled {
    SettledActionOutcome outcome;
    ActionFaultDetail reason;
  };
  using Answer = std::variant<NothingYet, ActionFaultDetail, Settled>;  // a failure or refusal carries its reason
  virtual ~OutcomeRelay() = default;
  virtual Answer take_outcome(std::uint32_t ordinal) = 0;
};
inline constexpr std::uint32_t kRetiringOutcomeOrdinals = 10;

ControllerResult<void> take_action_outcome(ActionWorkState& work, std::uint32_t ordinal, OutcomeRelay& relay,
                                           RetainedTerminalJournal* journal, ResultRevalidation& revalidation);

// ---- Assessing the outcome -----------------------------------------------------------------------------------

inline constexpr std::uint8_t kOutcomeFollowUpEvent = 29;
inline constexpr std::uint8_t kOutcomeAssessedEvent = 30;

// The page model's relay verdict and outcome, and the run's acceptance of a settled one.
class OutcomeAssessor {
 public:
  struct Verdict {
    bool final = false;
    bool invalid = false;
    bool stale_approval = false;
  };
  struct NoOutcome {};
  struct Assessed {
    SettledActionOutcome outcome;
    bool settled = false;    // otherwise kept for a later step
    bool follow_up = false;  // flagged: journalled with event 29 before 30
  };
  using Outcome = std::variant<NoOutcome, Assessed, ActionFaultDetail>;
  virtual ~OutcomeAssessor() = default;
  virtual Verdict relay_verdict(const TargetEntry& entry) = 0;
  // The fast path for a final verdict, the full relay check otherwise.
  virtual Outcome build_outcome(const Verdict& verdict, const DueRecord& due) = 0;
  virtual std::optional<PolicyFault> accept_settled_outcome(const SettledActionOutcome& outcome) = 0;
  // The run ledger's and the action metrics' check, and the supervisor's report.
  virtual bool check_and_report(const SettledActionOutcome& outcome) = 0;
};

// Assesses the pending action's outcome against the look; refusals other than an outcome already stored stop the
// work.
ControllerResult<SettledActionOutcome> assess_action_outcome(ActionWorkState& work, const PendingAction& action,
                                                             const std::vector<TargetEntry>& look,
                                                             OutcomeAssessor& assessor,
                                                             RetainedTerminalJournal* terminal_journal,
                                                             ResultRevalidation& revalidation);

// ---- The executor's action step ------------------------------------------------------------------------------

// What the executor-driven step asks of the step loop, the page state, the ledger and the task port.
class ExecutorActionStep {
 public:
  virtual ~ExecutorActionStep() = default;
  virtual ControllerResult<void> check_step_outcome() = 0;
  virtual bool has_journal_context() = 0;
  virtual bool ledger_accepts_targets() = 0;
  // Binds the prepared action to the current snapshot and has the task port prepare its dispatch.
  virtual ControllerResult<void> bind_and_prepare() = 0;
  virtual std::optional<std::uint64_t> read_journal_clock() = 0;
  virtual void read_turn_captures() = 0;
  virtual asio::awaitable<ControllerResult<std::optional<SettledStep>>> settle_after_decision() = 0;
  virtual ControllerResult<void> adopt(const SettledStep& settled) = 0;
  // The work's shared pending report, taken and cleared once.
  virtual void take_pending_report() = 0;
};
inline constexpr std::uint8_t kActReason = 2;

// Dispatches one prepared action of an executor-driven work and waits for it to settle. After a settle that failed
// with a Browser fault the stored outcome is let go and a finished action retires, which ends the step well.
asio::awaitable<ControllerResult<void>> settle_executor_action(ActionWorkState& work, ExecutorActionStep& step,
                                                               RetainedTerminalJournal* terminal_journal,
                                                               ResultRevalidation& revalidation);

}  // namespace nomvel::agent_controller
