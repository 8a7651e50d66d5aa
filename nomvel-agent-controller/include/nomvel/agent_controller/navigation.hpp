#pragma once
// A page work's navigation: the checks a navigation request passes before anything is sent (mode, scope, turns and
// model calls), the reading of the page host's dispatch answer, the confirmation and adoption of a committed
// document, the checkpoint count, and the wait that observes a changed page until it settles. Beside them stand the
// small operations the step loop runs around navigations and actions: the same-site test of an address, an
// address's class under the work's scope, the bookkeeping of action targets and repeats, and the blank-page test.
//
// The page model's URL rules, the run budget ledger, the page account check and the page itself are reached
// through the interfaces below, so that this module links none of them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kScopeKindAnyPublicWeb = 2;
inline constexpr std::uint8_t kScopeKindSameSite = 3;
inline constexpr std::uint8_t kNavigationMarkKind = 25;
inline constexpr std::size_t kNavigationHistoryDepth = 17;
inline constexpr std::uint64_t kCommitWaitCapMs = 90'000;
inline constexpr std::size_t kSameSiteAddressLimit = 8'192;
// The page record's navigation sequence counter starts here: a raise refuses a counter of zero, so a record that
// started it at zero could never send a navigation without an executor.
inline constexpr std::uint64_t kNavigationSequenceStart = 1;

// The dispatch answers of the executor or the context port.
inline constexpr std::uint8_t kDispatchAccepted = 11;
inline constexpr std::uint8_t kDispatchHeld = 12;
inline constexpr std::uint8_t kDispatchNoPort = 13;

struct NavigationScope {
  std::uint8_t kind = kScopeKindAnyPublicWeb;
  std::uint64_t navigation_limit = 0;  // no navigation once the work's epoch reaches it
  bool same_site() const { return kind == kScopeKindSameSite; }
};

// The page model's URL rules as one work's scope applies them.
class ScopeRules {
 public:
  virtual ~ScopeRules() = default;
  virtual bool scope_admits_url(const NavigationScope& scope, std::string_view address) const = 0;
  virtual bool url_meets_scheme_rule(std::uint8_t rule, std::string_view address) const = 0;
  // "scheme://host:port/" of a public web address, none for anything else.
  virtual std::optional<std::string> web_origin_root(std::string_view address) const = 0;
  // The page-link class (0 to 4) the run's policy gives an address of the current snapshot.
  virtual std::uint8_t link_class_for_address(std::string_view address, const SemanticSnapshot& snapshot) const = 0;
};

// The run budget ledger's answer for the work's run and context: the model calls left, none when it refuses.
class RunBudgetLedger {
 public:
  virtual ~RunBudgetLedger() = default;
  virtual std::optional<std::uint64_t> remaining_model_calls() = 0;
};

// The parts of a work that its navigation mode reads.
struct NavigationWork {
  std::optional<NavigationScope> scope;
  std::vector<std::string> planned;  // one entry for a single planned address, none for none
  std::uint64_t epoch = 0;           // navigations adopted; the next planned address is planned[epoch]
  std::uint8_t turns_used = 0;
  std::uint8_t turn_limit = 0;
  bool history_flag = false;  // the work may go back through its own history
  bool has_executor = false;
};

struct DiscoveredNavigation {
  std::string address;
};
struct NavigationToolBody {
  BrowserOperationKind target = BrowserOperationKind::Navigate;
  std::optional<std::string> address;
};
// Exactly one body is set; the step loop believes the work follows a planned list when `no_scope` is set.
struct NavigationRequest {
  bool no_scope = false;
  std::optional<DiscoveredNavigation> discovered;
  std::optional<NavigationToolBody> tool;
};

struct AdmittedNavigation {
  BrowserOperationKind tool = BrowserOperationKind::Navigate;  // the reason journalled with the step
  std::optional<std::string> target;                           // none for Back
  std::uint64_t remaining_navigations = 0;
};

// The request's body against the work's mode and scope, then its budget: a navigation leaves room for every
// remaining navigation's turn and for two model calls each.
ControllerResult<AdmittedNavigation> admit_navigation_request(const NavigationRequest& request,
                                                              const NavigationWork& work, const ScopeRules& rules,
                                                              RunBudgetLedger& ledger);

// The dispatch answer as the step keeps it: 0 to 12 as they are, anything larger (13, no port) as 0.
std::uint8_t read_dispatch_answer(std::uint8_t raw);
// The fault a refused dispatch ends with: the page host's own fault for 0 to 10; 12 names no fault of the host,
// so it ends as a refusal while 12 itself still goes to the policy's settlement.
ControllerFaultKind refused_dispatch_fault(std::uint8_t answer);

// Raises the page record's navigation sequence counter: zero means a record that never started it, and the
// counter never wraps.
ControllerResult<void> raise_navigation_sequence(std::uint64_t& counter);

// The identity of a committed document, as an observation acknowledgement gives it.
struct PageIdentity {
  std::array<std::uint8_t, 16> frame_first{};
  std::array<std::uint8_t, 16> frame_second{};
  std::uint64_t navigation_id = 0;
  std::uint8_t kind = 0;
  std::array<std::uint64_t, 4> generations{};  // context, navigation, frame and content
  std::uint64_t committed_generation = 0;
  std::array<std::uint8_t, 16> document{};
  friend bool operator==(const PageIdentity&, const PageIdentity&) = default;
};

// The page account check that decides a change of document identifier alone.
class PageAccountCheck {
 public:
  virtual ~PageAccountCheck() = default;
  virtual ControllerResult<void> check_page_account() = 0;
};

// Success when both name the same document; a change of document identifier alone goes to the account check, any
// other change (a committed generation older than the current one included) is Account(ContextChanged).
ControllerResult<void> compare_page_identity(const PageIdentity& current, const PageIdentity& committed,
                                             PageAccountCheck& accounts);

// What the page's navigation record expects the commit to carry.
struct ExpectedCommit {
  std::uint64_t context_generation = 0;
  std::uint64_t navigation_id = 0;
  std::uint64_t frame_generation = 0;
  std::array<std::uint8_t, 16> frame_first{};
  std::array<std::uint8_t, 16> frame_second{};
};
struct PageEvent {
  bool commit = false;
  ExpectedCommit identity;
  std::uint8_t answer = kDispatchAccepted;
};
bool is_expected_commit(const PageEvent& event, const ExpectedCommit& expected);

// The page-event buffer of a work: at most 192 events kept for the step loop, a full buffer refusing with
// Backpressure.
class PageEventBuffer {
 public:
  static constexpr std::size_t kLimit = 192;
  ControllerResult<void> push(const PageEvent& event);
  const std::vector<PageEvent>& events() const { return events_; }

 private:
  std::vector<PageEvent> events_;
};
// Keeps an event that ended a wait and answers the fault the wait ends with: Mailbox, or Backpressure when the
// buffer is full.
ControllerFaultKind keep_event_and_end(PageEventBuffer& buffer, const PageEvent& event);

// The commit's adoption of the epoch: the epoch the navigation was sent at must still be the work's, and it rises
// by exactly one.
ControllerResult<void> adopt_navigation_epoch(std::uint64_t& epoch, std::uint64_t epoch_at_send);
// The repetition guard's key of a committed address: its text fingerprint, the address's bytes and 0xFF.
std::uint64_t navigation_mark_key(std::string_view address);

// The checkpoint count moves by one each checkpoint turn: down with the closing flag, up otherwise.
ControllerResult<void> move_checkpoint_count(std::uint64_t& count, bool closing);

// ---- Settling --------------------------------------------------------------------------------------------------

inline constexpr std::array<std::uint64_t, 6> kSettleDelaysMs{250, 500, 1000, 1500, 2000, 2000};
inline constexpr std::uint64_t kSettleBoundMs = 4'000;
inline constexpr std::uint64_t kLoadingSettleBoundMs = 8'000;

// One observation as the settle wait judges it; the page port computes the tests.
struct SettleObservation {
  std::uint64_t id = 0;  // which observation of the port this is
  bool loading = false;  // shows a loading document
  bool incomplete = false;
  bool blank = false;  // `snapshot_looks_blank` of its snapshot
};

// The page as the settle wait reaches it: its observations, the executor's liveness and the watched pause.
class SettlePort {
 public:
  virtual ~SettlePort() = default;
  virtual std::uint64_t now_ms() = 0;
  virtual std::optional<std::uint64_t> deadline_ms() = 0;
  virtual ControllerResult<SettleObservation> timed_observation() = 0;
  virtual bool has_executor() = 0;
  virtual bool executor_alive() = 0;
  // Sleeps until `wake_ms` while watching the work's mailbox: a message that arrives ends the sleep with it.
  virtual ControllerResult<std::optional<PageEvent>> sleep_watching_mailbox(std::uint64_t wake_ms) = 0;
  // The page binding and the agent context checks before a fresh look.
  virtual ControllerResult<void> check_binding_and_context() = 0;
  // Whether `next` continues `previous`: the same document with a changed first frame, or the continuity check.
  virtual bool continues(const SettleObservation& previous, const SettleObservation& next) = 0;
};

// Observes the page until it settles, the page's settle bound passes or the six pauses are spent; a mailbox
// message in a pause is kept in `events` and ends the wait with Mailbox.
ControllerResult<SettleObservation> observe_until_settled(SettlePort& page, bool same_site, PageEventBuffer& events);

// ---- Target bookkeeping ---------------------------------------------------------------------------------------

// Success when `address` is another address of the expected page's site: no fragment, at most 8,192 bytes, a public
// web address whose site root is the expected page's.
ControllerResult<void> check_same_site_root(std::string_view address, std::string_view expected_page,
                                            const ScopeRules& rules);

// The step loop's class of an address under the work's scope (6 without one).
std::uint8_t classify_address_for_scope(const std::optional<NavigationScope>& scope, std::string_view address,
                                        const SemanticSnapshot& snapshot, const ScopeRules& rules);

inline constexpr std::uint8_t kCandidateKindNone = 5;

struct ActionCandidate {
  SnapshotFrameIdentity identity{};  // the frame the reference belongs to
  std::uint16_t node_ref = 0;
  std::uint8_t kind = kCandidateKindNone;
  std::uint16_t operation = 0;
  bool repeated = false;
};
// An entry of the work's list of targets acted on.
struct ActionTargetEntry {
  SnapshotFrameIdentity identity{};
  std::uint16_t operation = 0;
  std::uint16_t node_ref = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const ActionTargetEntry&, const ActionTargetEntry&) = default;
};
struct TargetRepeat {
  std::uint64_t node_key = 0;  // the node's fingerprint: nodes of one role and name share it
  std::uint8_t uses = 0;  // saturates at 255
};

ControllerResult<void> note_action_target(std::vector<ActionTargetEntry>& targets, ActionCandidate& candidate);
ControllerResult<void> count_target_repeats(std::vector<TargetRepeat>& repeats, std::vector<std::uint64_t>& node_set,
                                            ActionCandidate& candidate, const SemanticSnapshot& snapshot);
std::optional<std::uint64_t> resolve_ref_in_snapshot(const ActionCandidate& candidate,
                                                     const SemanticSnapshot& snapshot);

struct PendingChoice {
  std::uint8_t kind = 0;  // the fifth kind (4) is the one a snapshot can match
  std::uint8_t sub_kind = 0;
  std::uint16_t node_ref = 0;
};
bool pending_choice_matches(const PendingChoice& choice, const SemanticSnapshot& snapshot);

}  // namespace nomvel::agent_controller

// ---- The navigation step ----------------------------------------------------------------------------------------

namespace nomvel::agent_controller {

// The page record's navigation state that the step reads and moves.
struct NavigationPageState {
  PageIdentity current;
  std::string address;  // the page's address before the navigation
  std::uint64_t navigation_sequence = kNavigationSequenceStart;
  std::optional<ExpectedCommit> navigation;  // bound by the policy before the send, emptied when it finishes
  std::optional<std::uint8_t> kept_send;     // the dispatch answer of a send the page host did not accept
  bool settled = false;                      // the navigation state reads settled (3)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> visited;
  std::optional<std::uint64_t> adopted_navigation;  // the commit's navigation, kept for the checkpoint turn
  std::uint64_t checkpoint_count = 0;
  bool checkpoint_state = false;  // what the page model was last shown is recorded
  PageEventBuffer events;
};

// A policy decision admitted for one navigation; the ledger releases it when the send does not happen.
struct AdmittedDecision {
  std::uint64_t id = 0;
};

enum class SendAdmission : std::uint8_t { Admitted, Refused };

// The result of the checkpoint race: the checkpoint's own result, or a page event that came first.
struct CheckpointRaceEnd {
  std::optional<PageEvent> event;              // a page event came first
  ControllerResult<void> checkpoint_result{};  // otherwise, the checkpoint's result
};

// The neighbours of the navigation step: the page binding and the task port, the executor or the context port,
// the supervisor, the navigation policy with the run budget ledger, and the page model's checkpoint turn. Each
// answers with its own fault, passed up unchanged.
class NavigationStepPort {
 public:
  virtual ~NavigationStepPort() = default;
  virtual std::uint64_t now_ms() = 0;
  virtual std::optional<std::uint64_t> deadline_ms() = 0;
  virtual ControllerResult<void> check_page_binding() = 0;
  virtual ControllerResult<void> commit_step() = 0;
  virtual ControllerResult<void> journal_navigation(BrowserOperationKind reason) = 0;  // event 18
  virtual ControllerResult<void> check_context() = 0;  // the agent context, then the page binding
  // The supervisor's admission without an executor, the executor's preparation with one.
  virtual ControllerResult<void> prepare_send() = 0;
  virtual ControllerResult<void> read_retained_captures() = 0;  // a scoped work's bounded read
  virtual std::expected<AdmittedDecision, PolicyFault> policy_admit(const AdmittedNavigation& navigation,
                                                                    bool discovered) = 0;
  virtual bool build_navigation_record() = 0;
  virtual std::optional<PolicyFault> release_decision(const AdmittedDecision& decision) = 0;
  virtual SendAdmission admit_send() = 0;
  virtual std::expected<ExpectedCommit, PolicyFault> bind_decision(const AdmittedDecision& decision) = 0;
  virtual void cancel_prepared_send() = 0;
  virtual std::uint8_t send(BrowserOperationKind tool) = 0;  // the raw answer; 13 when there is no port
  virtual ControllerResult<void> record_navigation_progress() = 0;
  virtual ControllerResult<void> check_supervisor() = 0;
  virtual std::optional<PolicyFault> settle_refused_send(const ExpectedCommit& navigation, std::uint8_t answer) = 0;
  // The commit wait, until `until_ms`; a message of the work's mailbox ends it as an event too.
  virtual ControllerResult<PageEvent> wait_commit(std::uint64_t until_ms) = 0;
  virtual std::optional<PolicyFault> confirm_commit(const PageEvent& event) = 0;
  virtual ControllerResult<void> accept_document() = 0;  // the supervisor, without an executor
  virtual PageIdentity committed_identity() = 0;         // the committed document, copied into the step state
  virtual std::optional<ReadFault> retained_read_refusal() = 0;  // a scoped work's read must accept the commit
  virtual std::string address_after_commit() = 0;
  virtual bool record_repetition_mark(std::uint8_t kind, std::uint64_t key) = 0;
  // Observing until settled, building the step state and handing it to the task port; `finished` when the fresh
  // observation reported the work finished.
  struct Settled {
    PageIdentity observed;  // the identity of the settled look
    bool finished = false;
  };
  virtual ControllerResult<Settled> settle_page() = 0;
  virtual std::uint16_t locate_consent_control() = 0;
  virtual ControllerResult<void> click_and_observe(std::uint16_t node) = 0;
  virtual ControllerResult<void> record_step() = 0;  // step outcome check and the task port's commit
  // Runs `checkpoint` against the context watch; when a page event wins, the checkpoint's cancellation is raised
  // once and its resources are released before the race returns.
  virtual CheckpointRaceEnd race_checkpoint(const std::function<ControllerResult<void>()>& checkpoint) = 0;
};

inline constexpr std::uint8_t kFramingAccepted = 10;

// The checkpoint turn's neighbours: the liveness check, the controller's model call admission, the provider
// protocol's framing and the page model's turn.
class CheckpointPort {
 public:
  virtual ~CheckpointPort() = default;
  virtual ControllerResult<void> stored_page_fault() = 0;
  virtual ControllerResult<void> admit_model_call() = 0;
  virtual std::uint8_t frame_navigation() = 0;  // 10 is success
  virtual ControllerResult<void> render_and_encode() = 0;
  virtual ControllerResult<void> build_checkpoint_message() = 0;
  virtual ControllerResult<void> run_browsing_turn() = 0;
};

// The checkpoint turn that shows the page model the new page; `closing` moves the checkpoint count down.
ControllerResult<void> run_navigation_checkpoint(const NavigationWork& work, NavigationPageState& page,
                                                 const PageIdentity& navigated, std::optional<std::uint64_t> navigation,
                                                 bool closing, CheckpointPort& port, PageAccountCheck& accounts);

struct NavigationStepWork {
  NavigationWork mode;
  bool page_wait = false;           // the page fact that lets the step click a consent control
  bool settle_waits = false;        // the page asks for the task port's extra settle waits
  bool checkpoint_closing = false;  // the step loop's flag for this navigation's checkpoint
};

// One navigation step: admitted, sent, committed, adopted, settled and recorded; the checkpoint race ends it.
ControllerResult<void> run_navigation_step(const NavigationRequest& request, NavigationStepWork& work,
                                           NavigationPageState& page, NavigationStepPort& port,
                                           CheckpointPort& checkpoint, const ScopeRules& rules, RunBudgetLedger& ledger,
                                           PageAccountCheck& accounts);

}  // namespace nomvel::agent_controller
