/*
 * Runs an agent's task from its start event to its hand-over on a manual clock, with fakes for the
 * services around it, and checks the answers, the order of steps and the state left behind. The
 * supervisor fake puts its replies into the same mailbox the run reads, so requests, replies and
 * scripted events meet in one queue. The registration, the journal and the clock are shared by the
 * parts of one rig, so table rows build a new rig each. The last tests check single functions that
 * map outcomes to codes, publish a result and close a browser context.
 */
#include "nomvel/agent_controller/task_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/accounting_fakes.hpp"
#include "support/controller_fakes.hpp"
#include "support/page_step_fakes.hpp"
#include "support/retained_settle_fakes.hpp"
#include "support/step_loop_fakes.hpp"
#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using std::chrono::milliseconds;
using testing::loop_look;

ControllerFaultKind run_fault(FaultKind kind) { return ControllerFaultKind::of(kind); }
// A bare std::unexpected converts to a ControllerResult of whichever value type is needed, so the
// same helper serves rows that expect a void result, a time point or an event.
std::unexpected<ControllerFaultKind> run_failed(FaultKind kind) { return std::unexpected(run_fault(kind)); }
const auto kRunDone = ControllerResult<void>{};

// The rig's registration, the supervisor's records and its replies all use this pair. A loss
// notice for {3, 4} therefore counts as another context's.
inline constexpr ContextIdPair kRunContext{1, 2};
inline constexpr ClaimIdentity kRunClaim{7, 7};
const RuntimeEventPayload kGrant{5, 5, 5};
// The default answer of the host's finish. None of the other fakes gives this fault, so a test
// that gets it back knows the answer came through the host's path.
const auto kHostFault = ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut);
const auto kProgressFault =
    ControllerFaultKind::with(FaultKind::ProgressAccounting, ProgressAccountingFault::StartState);

// The context's mailbox: messages arrive at scripted instants; none is answered once the wait's bound is reached.
class FakeContextMailbox final : public AgentContextMailbox {
 public:
  // The clock is held by reference and must be the one that drive_wait moves; otherwise the
  // scripted instants would never be reached.
  explicit FakeContextMailbox(platform::ManualClock& clock) : clock_(clock) {}
  // The instant is worked out when the message is queued, not when it is taken. Messages go to the
  // back without sorting and the front one is looked at alone, so a script has to queue them in
  // order of time: one at 10 ms queued behind one at 500 ms comes out after it.
  void arrive(milliseconds after, AgentRuntimeEvent event) { arrivals.push_back({clock_.now() + after, event}); }

  // Each pass decides between three waits: for the front message if it comes in time, for the
  // bound if it does not, or for an hour if there is neither. The answer is empty just when the
  // bound was reached first.
  asio::awaitable<std::optional<AgentRuntimeEvent>> take_context_message(
      std::optional<platform::Clock::time_point> until) override {
    bounds.push_back(until);
    for (;;) {
      // A message due exactly at the bound is still delivered. With a bound of 100 ms and a
      // message at 500 ms the test fails, the wait ends at 100 ms and the message stays queued for
      // a later call.
      if (!arrivals.empty() && (!until || arrivals.front().first <= *until)) {
        // The message is copied and removed after the wait, so it remains in `arrivals` while the
        // clock has not reached its instant.
        co_await testing::wait_until(arrivals.front().first);
        auto event = arrivals.front().second;
        arrivals.pop_front();
        co_return event;
      }
      if (until) {
        co_await testing::wait_until(*until);
        co_return std::nullopt;
      }
      // Reached with no bound and an empty queue. There is no instant to aim for, so it sleeps an
      // hour of the manual clock and looks again; a message queued meanwhile is noticed at that
      // wake-up.
      co_await testing::wait_until(clock_.now() + std::chrono::hours(1));
    }
  }
  // Does not wait and does not look at the instant: the front message is handed out even if it was
  // scripted for later.
  std::optional<AgentRuntimeEvent> read_context_mailbox() override {
    if (arrivals.empty()) return std::nullopt;
    auto event = arrivals.front().second;
    arrivals.pop_front();
    return event;
  }
  // The context's own deadline, apart from the registration's. Both may be set, and the RunEvents
  // test checks that the earlier one bounds the wait.
  std::optional<platform::Clock::time_point> context_deadline() override { return deadline; }
  std::uint8_t first_cancellation_reason() override { return reason; }
  bool context_live() override { return live; }

  // Public so that tests can count what was left untaken, as the settling test does when its
  // deadline has already passed.
  std::deque<std::pair<platform::Clock::time_point, AgentRuntimeEvent>> arrivals;
  std::vector<std::optional<platform::Clock::time_point>> bounds;
  std::optional<platform::Clock::time_point> deadline;
  std::uint8_t reason = 0;
  // Set to false to act as a context that has stopped: ordinary data is then no longer delivered
  // to the run but kept, and the answer is a Mailbox fault.
  bool live = true;

 private:
  platform::ManualClock& clock_;
};

// The supervisor: answers its registry steps from the records below and, for each request it takes, puts the
// reply that echoes it into the mailbox (after `tamper` had its say; a reply it clears is never sent).
class FakeSupervisor final : public SupervisorPort {
 public:
  explicit FakeSupervisor(FakeContextMailbox& mailbox) : mailbox_(mailbox) {}

  // Keeps the capability set even when the schedule is refused, and logs the step before
  // answering, so a refusal shows as the last step.
  bool schedule_agent_context(const PageIdentityRecord&, std::uint16_t set) override {
    steps.push_back("schedule");
    capabilities = set;
    return schedules;
  }
  // Answers the shared `entry` under the caller's sequence. The claim starts from the same entry
  // by default, which is why admission and claim agree unless a test sets `claim_entry`.
  std::optional<ContextEntryRecord> admit_context_schedule(std::uint64_t sequence) override {
    steps.push_back("admit");
    if (!admits) return std::nullopt;
    auto record = entry;
    record.sequence = sequence;
    return record;
  }
  // The record is kept in `claimed` as well as returned, because reply_to later echoes its
  // sequence. A claim must therefore come before the requests whose replies the run will compare.
  std::optional<ContextEntryRecord> claim_context_entry(std::uint64_t sequence) override {
    steps.push_back("claim");
    auto record = claim_entry.value_or(entry);
    record.sequence = sequence;
    claimed = record;
    return record;
  }
  // One call ends the claim either way; the flag decides which step name is logged, so tests can
  // tell a confirmed claim from an abandoned one. The activation and completion confirmations
  // below work the same way.
  bool confirm_context_claim(const ContextEntryRecord&, bool refused) override {
    steps.push_back(refused ? "abandon claim" : "confirm claim");
    return true;
  }
  std::optional<bool> activate_context_entry(std::uint64_t) override {
    steps.push_back("activate");
    return true;
  }
  bool confirm_context_activation(const ContextEntryRecord&, bool failed) override {
    steps.push_back(failed ? "settle activation failed" : "confirm activation");
    return true;
  }
  // Logs its step before the request goes out. reply_to relies on this being the latest step to
  // tell a completion request from a claim, since both are kind 2.
  std::optional<ContextEntryRecord> begin_context_completion(std::uint64_t sequence) override {
    steps.push_back("begin completion");
    auto record = entry;
    record.sequence = sequence;
    record.state = kCompletionSendable;
    completion = record;
    return record;
  }
  bool finish_context_completion(const ContextEntryRecord&, bool failed) override {
    steps.push_back(failed ? "abandon completion" : "finish completion");
    return true;
  }
  bool record_lost_context(const ContextIdPair&) override {
    steps.push_back("record lost");
    return records_lost;
  }
  // Leaves no trace in `steps`; of the schedule's read and write, tests see the write alone.
  std::optional<std::uint64_t> read_schedule_entry(const ContextIdPair&) override { return 44; }
  bool record_schedule_entry(std::uint64_t, const ContextEntryRecord&) override {
    steps.push_back("record schedule");
    return true;
  }
  // A refused request appears neither in `sent` nor in the mailbox. An accepted one is logged,
  // answered by reply_to, passed through `tamper` and queued, so the sender gets its reply by
  // reading the mailbox and not from this call.
  bool send_supervisor_request(const SupervisorRequest& request) override {
    // Counted before the refusal check, so the count covers attempts and not just the requests
    // that went out.
    if (request.kind() == 2) ++kind_two_seen;
    // For kinds other than 2 each matching request is refused. For kind 2 the count picks one:
    // with `unsendable_nth` at 2, the claim makes the count 1 and passes, and the completion makes
    // it 2 and is refused.
    if (unsendable_kind == request.kind() && (request.kind() != 2 || kind_two_seen == unsendable_nth)) return false;
    sent.push_back(request.kind());
    std::optional<SupervisorReply> reply = reply_to(request);
    if (tamper) tamper(reply);
    // The reply comes 20 ms after the request, behind anything already queued, so the run really
    // has to wait for it and may meet other messages first.
    if (reply) mailbox_.arrive(milliseconds(20), {*reply});
    return true;
  }

  ContextEntryRecord entry{.sequence = 0, .context = kRunContext, .identity = kRunClaim, .state = 0, .schedule = 3};
  // When set, the claim answers with this record instead of `entry`. Tests copy `entry` and change
  // one field, so that a single difference from the admission explains the failure.
  std::optional<ContextEntryRecord> claim_entry;
  ContextEntryRecord claimed;
  ContextEntryRecord completion;
  bool schedules = true;
  bool admits = true;
  bool records_lost = true;
  std::uint32_t unsendable_kind = 0;  // 0: every request is sent
  int unsendable_nth = 1;             // which kind-2 request (1 the claim, 2 the completion)
  // Gets the finished reply just before it is queued. It may change fields or reset the optional,
  // in which case the request counts as sent but is left unanswered.
  std::function<void(std::optional<SupervisorReply>&)> tamper;
  std::vector<std::string> steps;
  std::vector<std::uint32_t> sent;
  std::uint16_t capabilities = 0;

 private:
  // Builds the reply a well-behaved supervisor would give: it starts as an answer of kind 0 to the
  // claim and is then adjusted. An activation gives kind 1, a close gives kind 5 and a completion
  // gives kind 2.
  std::optional<SupervisorReply> reply_to(const SupervisorRequest& request) {
    SupervisorReply reply{.answer_kind = 0, .sequence = claimed.sequence, .context = kRunContext, .claim = kRunClaim};
    switch (request.kind()) {
      case 1:
        reply.answer_kind = 1;
        // The activation's payload is sent back unchanged. The row that overwrites the first
        // element shows that the run compares it and answers a Context fault when it differs.
        reply.payload = std::get<ActivationRequest>(request.body).activation;
        break;
      case 3:
        reply.answer_kind = 5;
        break;
      default:
        // Needs at least one logged step, because back() on an empty vector is undefined. In a run
        // the claim or completion step precedes each kind-2 request.
        if (steps.back() == "begin completion") {
          reply.answer_kind = 2;
          // A completion is matched on its own record and not on the claim's, so sequence, state
          // and schedule come from `completion`. Leaving the state at another value makes the run
          // treat the reply as not its own.
          reply.sequence = completion.sequence;
          reply.state = completion.state;
          reply.schedule = completion.schedule;
        }
    }
    return reply;
  }

  FakeContextMailbox& mailbox_;
  int kind_two_seen = 0;
};

// The work's services: yes-or-no questions are answered from public fields, while operations log a
// step. Tests arrange the fields first and read the order of the steps afterwards.
class FakeTaskWork final : public TaskRunPort {
 public:
  // Without a read count the flag alone decides. With `page_state_reads` at 2, the first two calls
  // see 2 and 1 and say yes, the third sees 0 and says no. While `page_state` is false the count
  // is not used up, because the condition stops early.
  bool has_page_state() override { return page_state && (!page_state_reads || (*page_state_reads)-- > 0); }
  std::optional<RuntimeEventPayload> page_grant_record() override { return grant; }
  bool has_journal_and_progress() override { return journal_and_progress; }
  bool has_progress_block() override { return progress_block; }
  bool progress_started() override { return started; }
  ControllerResult<void> open_work_agent_context() override {
    steps.push_back("open context");
    return {};
  }
  void reset_pending_action() override { steps.push_back("reset pending action"); }
  // The step name tells whether a deadline was passed in. That is how tests distinguish a finish
  // after a failed run, which has one, from the finish of a run that ended well.
  asio::awaitable<ControllerResult<void>> finish_external_host_run(
      std::optional<platform::Clock::time_point> deadline) override {
    steps.push_back(deadline ? "host finish with deadline" : "host finish");
    co_return host_answer;
  }
  asio::awaitable<ControllerResult<void>> finish_agent_task(
      std::optional<platform::Clock::time_point> deadline) override {
    steps.push_back(deadline ? "hand over with deadline" : "hand over");
    co_return ControllerResult<void>{};
  }

  bool page_state = true;
  std::optional<int> page_state_reads;  // the reads after which the page state is gone
  std::optional<RuntimeEventPayload> grant = kGrant;
  bool journal_and_progress = true;
  bool progress_block = true;
  bool started = true;
  // A fault by default, so that a test of the host's path can tell this answer from a plain
  // success reached in some other way.
  ControllerResult<void> host_answer = std::unexpected(kHostFault);
  std::vector<std::string> steps;
};

// What surrounds the run: it stores the faults it is told about, counts cancellations and scoped
// runs, and answers the questions that decide what happens after a failure. The defaults describe
// a body whose progress is settled and which has no retained block.
class FakeTaskBody final : public TaskBodyPort {
 public:
  explicit FakeTaskBody(platform::ManualClock& clock) : clock_(clock) {}
  void record_work_fault(const ControllerFaultKind& fault) override { recorded = fault; }
  bool has_recorded_fault() override { return recorded.has_value(); }
  void store_final_fault(std::optional<ControllerFaultKind> fault) override { final_fault = std::move(fault); }
  void signal_run_cancellation() override { ++cancellations; }
  bool page_state_taken() override { return taken; }
  bool has_retained_block() override { return retained; }
  RetainedSettlePort& retained_settle() override { return settle; }
  platform::Clock::time_point now() override { return clock_.now(); }
  ControllerResult<void> check_prepared_task_start() override { return start_answer; }
  bool progress_settled() override { return settled; }
  asio::awaitable<ControllerResult<void>> run_scoped_agent_context() override {
    ++scoped_runs;
    co_return ControllerResult<void>{};
  }

  // The fault noted when the run fails, kept apart from `final_fault`, which is the answer at the
  // end. A failed run that is handed over after all ends with this one set and `final_fault`
  // empty.
  std::optional<ControllerFaultKind> recorded;
  std::optional<ControllerFaultKind> final_fault;
  int cancellations = 0;
  bool taken = false;
  bool retained = false;
  testing::ScriptedRetainedSettle settle;
  // A default-constructed result holds success, so a prepared body goes on to its run unless a
  // test puts a fault here.
  ControllerResult<void> start_answer;
  bool settled = true;
  int scoped_runs = 0;

 private:
  platform::ManualClock& clock_;
};

// Counts how often it is asked to close, so a test can show that the host was used in place of a
// supervisor request.
class ClosingHost final : public ExternalRunHost {
 public:
  ControllerResult<void> close_run() override {
    ++closes;
    return {};
  }
  int closes = 0;
};

// One task's world: the loop's, with the context's mailbox, the supervisor and the work's services.
struct TaskRunRig : testing::StepLoopWorld {
  TaskRunRig() {
    port.decision_only = true;  // the loop ends with its task's own answer
    // The registration has to name the same context as the supervisor's records. A loss notice is
    // recorded in the registry when its context matches the registration's, as the RunEvents test
    // shows.
    registration.context = kRunContext;
  }

  // Drives the entire supervised run. The outer optional is drive_wait's and the inner result the
  // run's; comparing it with an expected result fails if the optional is empty, so a run without
  // an answer cannot pass for one.
  std::optional<ControllerResult<void>> run_task() {
    StepWaitContext wait{context, registration, events, page, *journal};
    AgentTaskRun task{registration, mailbox, supervisor, task_work, *journal, wait, work, ports(), accounting};
    return testing::drive_wait(io, manual.clock, run_agent_task(task));
  }
  // Waits for a single event without building a task, so the handling of deadlines, faults and
  // loss notices can be tested apart from the run's steps.
  std::optional<ControllerResult<AgentRuntimeEvent>> next_event() {
    return testing::drive_wait(io, manual.clock, next_agent_runtime_event(registration, mailbox, supervisor));
  }
  void start_event() { mailbox.arrive(milliseconds(0), {RuntimeStart{}}); }
  // Drains the journal while it reads, so a second call lists just the events written since the
  // first.
  std::vector<std::uint8_t> journalled() {
    std::vector<std::uint8_t> kinds;
    while (auto event = take_work_event(*journal)) kinds.push_back(event->body.kind);
    return kinds;
  }

  // Runs the same task inside a body, which adds what follows a failure: noting the fault,
  // cancelling, settling the retained page state and finishing. `prepared` selects the variant
  // that first asks whether the start is allowed.
  std::optional<ControllerResult<void>> run_body(bool prepared) {
    StepWaitContext wait{context, registration, events, page, *journal};
    AgentTaskRun task{registration, mailbox, supervisor, task_work, *journal, wait, work, ports(), accounting};
    return testing::drive_wait(io, manual.clock,
                               prepared ? run_prepared_work_task(task, body) : run_work_task(task, body));
  }
  // Calls the settling directly with the body's settle port, so its steps and its end time can be
  // checked without a failed run before it.
  std::optional<ControllerResult<platform::Clock::time_point>> settle() {
    StepWaitContext wait{context, registration, events, page, *journal};
    AgentTaskRun task{registration, mailbox, supervisor, task_work, *journal, wait, work, ports(), accounting};
    return testing::drive_wait(io, manual.clock, settle_retained_page_state(task, body.settle));
  }
  // Tops the kept events up to their limit, counting those already there. An ASSERT in a helper
  // returns from the helper alone; the calling test goes on with the failure recorded.
  void fill_deferred() {
    while (registration.deferred.size() < kDeferredRuntimeEvents) ASSERT_TRUE(registration.deferred.push({}));
  }
  // A registration a failed run left with nothing open.
  void idle_registration() {
    // These marks are set together before the failure. Rows that leave them out get a Shutdown
    // fault instead of a hand-over, even though the rest of the body is at its defaults.
    registration.admission_marker = kAdmissionUsed;
    registration.completion_due = true;
    registration.completion_started = true;
  }

  FakeContextMailbox mailbox{manual.clock};
  FakeSupervisor supervisor{mailbox};
  FakeTaskWork task_work;
  FakeTaskBody body{manual.clock};
  testing::LedgerScript ledgers;
  // Members are initialised in the order they are declared, after the base. The accounting is
  // built from the base's journal and clock and from `ledgers`, so it has to stay below `ledgers`.
  WorkAccounting accounting = testing::scripted_accounting(ledgers, journal, manual.clock);
};

// The fixture is itself a rig, so short tests use its fields directly. Tables with many rows make
// a separate TaskRunRig for each row, which keeps a closed registration or a full queue from
// reaching the next one.
class TaskRunTest : public ::testing::Test, public TaskRunRig {};

// The reference for the failure tables below: with nothing arranged but the start event, the run
// passes through registration, loop, close, completion and hand-over. Each failing row stops this
// sequence at some point.
TEST_F(TaskRunTest, TheSupervisedRunRegistersLoopsClosesCompletesAndHandsOver) {
  start_event();
  EXPECT_EQ(run_task(), kRunDone);
  // The progress, the context, then the loop's first look.
  EXPECT_EQ(journalled(), (std::vector<std::uint8_t>{work_event_kind::kProgressOpened, kContextOpenedEvent,
                                                     work_event_kind::kInspection}));
  // The same value that the CapabilitySets test gets from the kinds 0, 1 and 2.
  EXPECT_EQ(supervisor.capabilities, 0b111);
  // In order: the claim, the activation, the close and the completion. Claim and completion share
  // kind 2 and are told apart by their place in the run.
  EXPECT_EQ(supervisor.sent, (std::vector<std::uint32_t>{2, 1, 3, 2}));
  // The close leaves no entry here, as the fake logs registry steps and not requests. It falls
  // between "confirm activation" and "begin completion".
  EXPECT_EQ(supervisor.steps,
            (std::vector<std::string>{"schedule", "admit", "claim", "confirm claim", "activate", "confirm activation",
                                      "begin completion", "finish completion", "record schedule"}));
  EXPECT_EQ(task_work.steps, (std::vector<std::string>{"open context", "reset pending action", "hand over"}));
  // The progress opens with a catch-up on either side of its lease; the registration and the schedule's refresh
  // each catch up once more.
  EXPECT_EQ(ledgers.calls,
            (std::vector<std::string>{"audit", "progress metrics", "lease objective 0", "audit", "progress metrics",
                                      "audit", "progress metrics", "audit", "progress metrics"}));
  EXPECT_TRUE(registration.closed);
  EXPECT_TRUE(registration.close_acknowledged);
  EXPECT_TRUE(registration.request_answered);
  EXPECT_EQ(registration.admission_marker, kAdmissionUsed);
  EXPECT_TRUE(registration.deferred.empty());
}

// Faults met before the run gets as far as the supervisor. The row without page state queues no
// start event, so its fault has to come before the run waits for one; the other rows deliver a
// first event.
TEST_F(TaskRunTest, TheStart) {
  const struct {
    const char* label;
    std::function<void(TaskRunRig&)> arrange;
    ControllerResult<void> expected;
    std::size_t kept;
  } rows[] = {
      {"a first event that is not the start is kept",
       [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {RuntimeData<2>{}}); }, run_failed(FaultKind::Mailbox), 1},
      {"with 192 kept it is dropped",
       [](TaskRunRig& t) {
         // The kept events are start events on purpose of the check: the answer is still decided
         // by the message from the mailbox, which finds no room. The queue keeps its size and the
         // new message is dropped.
         for (std::size_t i = 0; i < kDeferredRuntimeEvents; ++i) (void)t.registration.deferred.push({RuntimeStart{}});
         t.mailbox.arrive(milliseconds(0), {RuntimeData<3>{}});
       },
       run_failed(FaultKind::Backpressure), kDeferredRuntimeEvents},
      {"an in-band fault",
       [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {InBandFault{run_fault(FaultKind::Redirected)}}); },
       run_failed(FaultKind::Redirected), 0},
      {"a failed page grant",
       [](TaskRunRig& t) {
         t.start_event();
         // The start event is queued first, so the run gets past its wait and the refused grant is
         // what ends it.
         t.task_work.grant.reset();
       },
       run_failed(FaultKind::Contract), 0},
      {"no journal and progress block",
       [](TaskRunRig& t) {
         t.start_event();
         t.task_work.journal_and_progress = false;
       },
       run_failed(FaultKind::Contract), 0},
      {"no page state", [](TaskRunRig& t) { t.task_work.page_state = false; }, run_failed(FaultKind::Contract), 0},
      {"the progress does not open",
       [](TaskRunRig& t) {
         t.start_event();
         // The ledgers give out no lease here, whereas the next row lets the catch-up itself fail.
         // The first ends as a Contract fault, the second passes the accounting's own fault on.
         t.ledgers.give_lease = false;
       },
       run_failed(FaultKind::Contract), 0},
      {"the progress's catch-up is refused",
       [](TaskRunRig& t) {
         t.start_event();
         t.ledgers.progress_refusal = ProgressAccountingFault::StartState;
       },
       std::unexpected(kProgressFault), 0},
      {"the progress journals elsewhere",
       [](TaskRunRig& t) {
         t.start_event();
         // The accounting gets a journal of its own while the run keeps the rig's. Both must be
         // the same one, or the progress would be written where the run's other events are not.
         t.accounting.journal = *create_work_event_journal({}, t.manual.clock);
       },
       run_failed(FaultKind::Contract), 0},
  };
  for (const auto& r : rows) {
    TaskRunRig t;
    r.arrange(t);
    EXPECT_EQ(t.run_task(), r.expected) << r.label;
    EXPECT_EQ(t.registration.deferred.size(), r.kept) << r.label;
    // Holds for each row: a run that fails at its start has sent nothing, so there is no claim to
    // give back.
    EXPECT_TRUE(t.supervisor.sent.empty()) << r.label;
  }
}

// With a host in the registration the run does its context and loop work as before but leaves out
// claim, activation, close request and completion. The pending action is not reset either, and the
// host's finish replaces the hand-over.
TEST_F(TaskRunTest, AnExternalHostSkipsEverySupervisorStep) {
  auto host = std::make_shared<ClosingHost>();
  registration.external_host = host;
  start_event();
  // The loop itself ends well, so this fault can come from nowhere but the host's finish: its
  // answer becomes the run's answer.
  EXPECT_EQ(run_task(), std::unexpected(kHostFault));  // the host's finish is the answer
  EXPECT_TRUE(supervisor.sent.empty());
  EXPECT_TRUE(supervisor.steps.empty());
  EXPECT_EQ(task_work.steps, (std::vector<std::string>{"open context", "host finish"}));
  EXPECT_EQ(journalled(), (std::vector<std::uint8_t>{work_event_kind::kProgressOpened, kContextOpenedEvent,
                                                     work_event_kind::kInspection}));
}

// Shows what becomes of a failed run. The outcome depends on the registration being idle, on the
// page state still being there, on a retained block and on the deadline, and each row changes one
// or two of these from the row that is handed over.
TEST_F(TaskRunTest, TheTaskBodies) {
  // The fault is the first message the run reads, so it fails at once with Redirected. When a row
  // answers something else, that comes from the steps after the failure.
  const auto failed_run = [](TaskRunRig& t) {
    t.mailbox.arrive(milliseconds(0), {InBandFault{run_fault(FaultKind::Redirected)}});
  };
  const auto settle_fault = ControllerFaultKind::of(FaultKind::Backpressure);
  // A navigation of the registration's page settles the retained state well before its second is up.
  const auto settled_page = [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(10), testing::retained_page_event(1)); };
  const struct {
    const char* label;
    bool prepared;
    std::function<void(TaskRunRig&)> arrange;
    ControllerResult<void> expected;
    // Empty means that neither kind of finish with a deadline took place; other steps may still
    // have been logged.
    std::string last_step;  // the work's
    int cancellations;
  } rows[] = {
      {"a run that ends well", false, [](TaskRunRig& t) { t.start_event(); }, kRunDone, "hand over", 0},
      {"a failed run with its registration idle is handed over with the deadline", false,
       [&](TaskRunRig& t) {
         // The fault has to be queued before the navigation: the mailbox serves the front message
         // first, and the run should read the fault at 0 ms and leave the event at 10 ms to the
         // settling.
         failed_run(t);
         settled_page(t);
         t.idle_registration();
       },
       kRunDone, "hand over with deadline", 1},
      {"a failed run past its deadline", false,
       [&](TaskRunRig& t) {
         failed_run(t);
         t.idle_registration();
         // With the deadline equal to the current time, no time is left once the settling ends.
         // The same idle registration that is handed over above now gives a Shutdown fault.
         t.mailbox.deadline = t.manual.clock.now();  // the settling ends at once
       },
       run_failed(FaultKind::Shutdown), "", 1},
      {"a failed run whose registration is not idle", false, failed_run, run_failed(FaultKind::Shutdown), "", 1},
      {"a context the run emptied", false,
       [&](TaskRunRig& t) {
         failed_run(t);
         settled_page(t);
         t.idle_registration();
         t.task_work.page_state_reads = 2;  // the run's start and its failure still see it, the end does not
       },
       run_failed(FaultKind::Contract), "", 1},
      {"a failed run whose page state was taken", false,
       [&](TaskRunRig& t) {
         failed_run(t);
         settled_page(t);
         t.idle_registration();
         // Someone else holds the page state, so the failed run is neither handed over nor
         // cancelled: this is the one row with a count of 0 after a failure.
         t.body.taken = true;
       },
       run_failed(FaultKind::Shutdown), "", 0},
      {"a failed run with a retained block", false,
       [&](TaskRunRig& t) {
         failed_run(t);
         settled_page(t);
         t.idle_registration();
         // Without `prepared`, a retained block prevents the hand-over although the registration
         // is idle. In the prepared rows below the same flag is what opens the way to the scoped
         // context.
         t.body.retained = true;
       },
       run_failed(FaultKind::Shutdown), "", 1},
      {"the retained state does not settle", false,
       [&](TaskRunRig& t) {
         failed_run(t);
         // The event of another navigation epoch would have to be handed back, but the queue is
         // full. The settling's Backpressure fault replaces the run's own Redirected.
         t.fill_deferred();
         t.mailbox.arrive(milliseconds(10), testing::retained_page_event(1, false));
       },
       std::unexpected(settle_fault), "", 1},
      {"a prepared start refused, then the scoped context", true,
       [&](TaskRunRig& t) {
         settled_page(t);
         // The refusal comes before the run, so no fault message is needed in the mailbox; the
         // navigation alone is queued for the settling. The scoped context then succeeds, which is
         // why the answer is success with no finish step.
         t.body.start_answer = run_failed(FaultKind::Context);
         t.body.retained = true;
       },
       kRunDone, "", 1},
      {"a prepared run whose progress is not settled", true,
       [&](TaskRunRig& t) {
         failed_run(t);
         t.body.retained = true;
         // Unsettled progress rules out the scoped context, and the body answers with the fault
         // the run started with, Redirected, instead of turning it into Shutdown.
         t.body.settled = false;
       },
       run_failed(FaultKind::Redirected), "", 1},
      {"a prepared run without a retained block finishes through the host", true, failed_run,
       std::unexpected(kHostFault), "host finish with deadline", 1},
  };
  for (const auto& r : rows) {
    TaskRunRig t;
    r.arrange(t);
    EXPECT_EQ(t.run_body(r.prepared), r.expected) << r.label;
    if (!r.last_step.empty()) {
      // Guards the call to back() below, which is undefined on an empty vector.
      ASSERT_FALSE(t.task_work.steps.empty()) << r.label;
      EXPECT_EQ(t.task_work.steps.back(), r.last_step) << r.label;
    } else {
      // The step list need not be empty here, because a run may have opened its context before it
      // failed. So the two finishing steps are counted instead of comparing the last one.
      EXPECT_EQ(std::ranges::count(t.task_work.steps, "hand over with deadline"), 0) << r.label;
      EXPECT_EQ(std::ranges::count(t.task_work.steps, "host finish with deadline"), 0) << r.label;
    }
    EXPECT_EQ(t.body.cancellations, r.cancellations) << r.label;
    // The stored final fault has to agree with the returned answer, and a success has to store an
    // empty one.
    EXPECT_EQ(t.body.final_fault, r.expected ? std::nullopt : std::optional(r.expected.error())) << r.label;
    // The plain "hand over" belongs to a run that ended well. "hand over with deadline" follows a
    // failure, so it counts as failed even though the answer is success.
    const bool failed = r.last_step != "hand over";
    EXPECT_EQ(t.body.recorded.has_value(), failed) << r.label;
    // True for each row, including the prepared start that was refused and so did not enter the
    // run.
    EXPECT_EQ(t.registration.closed, true) << r.label;
  }
  // The scoped context ran only for the prepared start with everything in place.
  TaskRunRig prepared;
  // Start refused, block retained, progress settled by default and a navigation to end the
  // settling: together these lead to the scoped context exactly once, while the refusal stays
  // recorded.
  prepared.mailbox.arrive(milliseconds(10), testing::retained_page_event(1));
  prepared.body.start_answer = run_failed(FaultKind::Context);
  prepared.body.retained = true;
  (void)prepared.run_body(true);
  EXPECT_EQ(prepared.body.scoped_runs, 1);
  EXPECT_EQ(prepared.body.recorded, run_fault(FaultKind::Context));
}

// The settling takes events for a limited time, uses those that concern the retained page state
// and hands the others back to the kept events. Its answer is the time by which the remaining work
// has to finish, not the moment it ended.
TEST_F(TaskRunTest, SettlingTheRetainedPageState) {
  using testing::retained_page_event;
  // Without a context deadline the settling lasts a second at most, and answers that second's end.
  {
    TaskRunRig t;
    const auto began = t.manual.clock.now();
    EXPECT_EQ(t.settle(), ControllerResult<platform::Clock::time_point>(began + kRetainedSettleWithoutDeadline));
    EXPECT_EQ(t.manual.elapsed(began), milliseconds(1'000));
  }
  // A deadline already passed finishes at once, with nothing taken.
  {
    TaskRunRig t;
    t.mailbox.deadline = t.manual.clock.now() - milliseconds(1);
    t.mailbox.arrive(milliseconds(0), retained_page_event(1));
    // The answer is the passed deadline itself and not the current time, so the caller can see
    // that nothing is left. The message due at this very instant stays in the mailbox.
    EXPECT_EQ(t.settle(), ControllerResult<platform::Clock::time_point>(*t.mailbox.deadline));
    EXPECT_EQ(t.mailbox.arrivals.size(), 1u);
    EXPECT_EQ(t.body.settle.steps, std::vector<std::string>{"open marks"});
  }
  const struct {
    const char* label;
    std::function<void(TaskRunRig&)> arrange;
    AgentRuntimeEvent event;
    std::vector<std::string> steps;  // after "open marks"
    // Whether the event ends the settling. An event can be used without ending it, as with a
    // cleared item: it logs a step, yet the wait runs on to the end of its second.
    bool settled;
    // How many events lie in the kept queue afterwards: 0 if the event was used up, 1 if it was
    // handed back. A look at the page does both, settling the state and being handed back.
    std::size_t kept;
    std::optional<ControllerFaultKind> fault = std::nullopt;
  } rows[] = {
      {"a navigation of the page", [](TaskRunRig&) {}, retained_page_event(1), {"settled by 1", "navigation"}, true, 0},
      {"a look at the page", [](TaskRunRig&) {}, retained_page_event(0), {"settled by 0"}, true, 1},
      {"an event recorded with the supervisor",
       [](TaskRunRig&) {},
       retained_page_event(2),
       {"settled by 2", "record"},
       true,
       0},
      {"a recording the supervisor refuses",
       [](TaskRunRig& t) { t.body.settle.records = false; },
       retained_page_event(2),
       {"settled by 2", "record"},
       true,
       0,
       run_fault(FaultKind::Context)},
      {"sub-kind 5 is taken", [](TaskRunRig&) {}, retained_page_event(5), {}, false, 0},
      {"another navigation epoch is handed back", [](TaskRunRig&) {}, retained_page_event(1, false), {}, false, 1},
      {"a pending item cleared", [](TaskRunRig&) {}, retained_page_event(8, false), {"clear item 8"}, false, 0},
      {"a pending item the page keeps",
       [](TaskRunRig& t) { t.body.settle.check = kPageCheckKeepsPending; },
       retained_page_event(8),
       {},
       false,
       1},
      {"the pending reply cleared", [](TaskRunRig&) {}, retained_page_event(9, false), {"clear reply"}, false, 0},
      {"a request's report with its answer",
       [](TaskRunRig& t) { t.body.settle.check = kPageCheckHoldsAnswer; },
       AgentRuntimeEvent{RuntimeData<3>{}},
       {"take context state"},
       false,
       0},
      {"a request's report the host turns down",
       [](TaskRunRig& t) {
         // The context state is taken before the host is asked, so the step is logged in this row
         // too. The refusal shows in the event being handed back.
         t.body.settle.check = kPageCheckHoldsAnswer;
         t.body.settle.host_agrees = false;
       },
       AgentRuntimeEvent{RuntimeData<3>{}},
       {"take context state"},
       false,
       1},
      {"a task port's report the retained state takes",
       [](TaskRunRig& t) { t.body.settle.accepts = true; },
       AgentRuntimeEvent{RuntimeData<4>{}},
       {},
       false,
       0},
      {"a task port's report it does not", [](TaskRunRig&) {}, AgentRuntimeEvent{RuntimeData<4>{}}, {}, false, 1},
      {"a supervisor reply is not the settling's",
       [](TaskRunRig&) {},
       AgentRuntimeEvent{SupervisorReply{}},
       {},
       false,
       1},
      {"no room to hand back",
       [](TaskRunRig& t) { t.fill_deferred(); },
       retained_page_event(1, false),
       {},
       false,
       kDeferredRuntimeEvents,
       run_fault(FaultKind::Backpressure)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TaskRunRig t;
    r.arrange(t);
    // 100 ms lies well within the second, so the elapsed time tells an event that ended the
    // settling from one that did not.
    t.mailbox.arrive(milliseconds(100), r.event);
    const auto began = t.manual.clock.now();
    const auto settled = t.settle();
    // Checks drive_wait's optional and not the settling's result; without it the dereferences
    // below would be undefined for a settling that gave no answer.
    ASSERT_TRUE(settled);
    if (r.fault) {
      EXPECT_EQ(*settled, std::unexpected(*r.fault));
    } else {
      // Even when the state settles at 100 ms the answer is the end of the second, began + 1,000
      // ms: the time saved is left for the finish that follows.
      EXPECT_EQ(*settled, ControllerResult<platform::Clock::time_point>(began + kRetainedSettleWithoutDeadline));
      // A settled state ends the settling; otherwise it waits out its second.
      EXPECT_EQ(t.manual.elapsed(began), r.settled ? milliseconds(100) : milliseconds(1'000));
    }
    // The marks are opened once before any event is read, so that step leads the list in each row.
    std::vector<std::string> steps = {"open marks"};
    steps.insert(steps.end(), r.steps.begin(), r.steps.end());
    EXPECT_EQ(t.body.settle.steps, steps);
    EXPECT_EQ(t.registration.deferred.size(), r.kept);
  }
  // With an external host the settling waits on the host's waiter before each event.
  TaskRunRig hosted;
  // One event arrives and settles the state, so there is one wait on the host and one preparation.
  hosted.body.settle.host = true;
  hosted.mailbox.arrive(milliseconds(100), retained_page_event(1));
  EXPECT_TRUE(hosted.settle());
  EXPECT_EQ(hosted.body.settle.host_waits, 1);
  EXPECT_EQ(hosted.body.settle.prepared, 1);
}

// Each kind sets the bit of its own number: 7 and 9 give 128 + 512 = 640, which is 0x280. An empty
// list is allowed and gives 0. The kinds 8, 10 and 200 are refused, and so is a kind listed twice,
// instead of being merged into the same bit.
TEST_F(TaskRunTest, CapabilitySets) {
  const struct {
    std::vector<std::uint8_t> kinds;
    ControllerResult<std::uint16_t> expected;
  } rows[] = {
      {{0, 1, 2}, 0b111},
      {{7, 9}, 0x280},
      {{}, 0},
      {{8}, std::unexpected(run_fault(FaultKind::Contract))},
      {{10}, std::unexpected(run_fault(FaultKind::Contract))},
      {{200}, std::unexpected(run_fault(FaultKind::Contract))},
      {{1, 1}, std::unexpected(run_fault(FaultKind::Contract))},
  };
  for (const auto& r : rows) EXPECT_EQ(build_run_capability_set(r.kinds), r.expected) << r.kinds.size();
}

// Breaks the supervised run at one step after another and checks how far it got and how the open
// step was ended. An open claim is abandoned, an open activation settled as failed and an open
// completion abandoned.
TEST_F(TaskRunTest, SupervisorSteps) {
  // Makes an arrange function that changes replies of one kind and lets the others through, so the
  // run reaches the step under test undisturbed. Both lambdas capture by value, because they are
  // called long after with_reply has returned.
  const auto with_reply = [](std::uint32_t answer_kind, std::function<void(SupervisorReply&)> change) {
    return [answer_kind, change](TaskRunRig& t) {
      t.supervisor.tamper = [answer_kind, change](std::optional<SupervisorReply>& reply) {
        if (reply && reply->answer_kind == answer_kind) change(*reply);
      };
    };
  };
  const struct {
    const char* label;
    std::function<void(TaskRunRig&)> arrange;
    ControllerResult<void> expected;
    // Shows how far the run came: {2} is the claim alone, {2, 1} adds the activation, {2, 1, 3}
    // the close and a second 2 the completion. A request that could not be sent is not listed.
    std::vector<std::uint32_t> sent;
    std::string last_step;  // the supervisor's
    // A reply that echoes another claim, sequence or state is not this run's answer, so it is kept
    // and the fault is Mailbox. A reply that matches but reports a refusal of the claim is used
    // up, leaving 0.
    std::size_t kept = 0;
  } rows[] = {
      {"supervisor unavailable",
       [](TaskRunRig& t) { t.registration.supervisor_mode = kSupervisorUnavailable; },
       run_failed(FaultKind::Context),
       {},
       ""},
      {"the progress has not started",
       [](TaskRunRig& t) { t.task_work.started = false; },
       run_failed(FaultKind::Contract),
       {},
       ""},
      {"the schedule refuses",
       [](TaskRunRig& t) { t.supervisor.schedules = false; },
       run_failed(FaultKind::Context),
       {},
       "schedule"},
      {"a sequence of 0",
       [](TaskRunRig& t) { t.registration.supervisor_sequence = 0; },
       run_failed(FaultKind::Contract),
       {},
       "schedule"},
      {"the admission refuses",
       [](TaskRunRig& t) { t.supervisor.admits = false; },
       run_failed(FaultKind::Context),
       {},
       "admit"},
      {"a claim that disagrees with the admission",
       [](TaskRunRig& t) {
         t.supervisor.claim_entry = t.supervisor.entry;
         // Differs from the admission's schedule of 3 in this field alone. The claim was already
         // made in the registry, so the run has to abandon it before it answers.
         t.supervisor.claim_entry->schedule = 4;
       },
       run_failed(FaultKind::Context),
       {},
       "abandon claim"},
      {"a pending claim",
       [](TaskRunRig& t) {
         t.supervisor.claim_entry = t.supervisor.entry;
         t.supervisor.claim_entry->pending = true;
       },
       run_failed(FaultKind::Context),
       {},
       "abandon claim"},
      {"an unsent claim",
       [](TaskRunRig& t) { t.supervisor.unsendable_kind = 2; },
       run_failed(FaultKind::Context),
       {},
       "abandon claim"},
      {"a refused claim with success",
       with_reply(0, [](SupervisorReply& r) { r.refused = true; }),
       run_failed(FaultKind::Context),
       {2},
       "abandon claim"},
      {"a refused claim with a failure",
       with_reply(0,
                  [](SupervisorReply& r) {
                    // Refused and carrying a failure: the failure is passed on as a Native fault.
                    // In the row above the refusal has no failure to pass on and becomes a Context
                    // fault.
                    r.refused = true;
                    r.failure = NativeFault::Stale;
                  }),
       std::unexpected(ControllerFaultKind::with(FaultKind::Native, NativeFault::Stale)),
       {2},
       "abandon claim"},
      {"a reply echoing another claim",
       with_reply(0, [](SupervisorReply& r) { r.claim[0] = 9; }),
       run_failed(FaultKind::Mailbox),
       {2},
       "abandon claim",
       1},
      {"a reply echoing another sequence",
       with_reply(0, [](SupervisorReply& r) { ++r.sequence; }),
       run_failed(FaultKind::Mailbox),
       {2},
       "abandon claim",
       1},
      {"an activation echoing another payload",
       with_reply(1, [](SupervisorReply& r) { r.payload[0] = 6; }),
       run_failed(FaultKind::Context),
       {2, 1},
       "settle activation failed"},
      {"an unsent activation",
       [](TaskRunRig& t) { t.supervisor.unsendable_kind = 1; },
       run_failed(FaultKind::Context),
       {2},
       "settle activation failed"},
      {"a failed close reply",
       with_reply(5, [](SupervisorReply& r) { r.failure = NativeFault::Shutdown; }),
       run_failed(FaultKind::Context),
       {2, 1, 3},
       "confirm activation",
       1},
      {"an unsent close",
       [](TaskRunRig& t) { t.supervisor.unsendable_kind = 3; },
       run_failed(FaultKind::Context),
       {2, 1},
       "confirm activation"},
      {"a completion already started",
       [](TaskRunRig& t) { t.registration.completion_started = true; },
       run_failed(FaultKind::Context),
       {2, 1, 3},
       "confirm activation"},
      {"an unsent completion",
       [](TaskRunRig& t) {
         t.supervisor.unsendable_kind = 2;
         // Lets the claim through and refuses the second kind-2 request, which is the completion.
         t.supervisor.unsendable_nth = 2;
       },
       run_failed(FaultKind::Context),
       {2, 1, 3},
       "abandon completion"},
      {"a failed completion reply",
       with_reply(2, [](SupervisorReply& r) { r.failure = NativeFault::Stale; }),
       run_failed(FaultKind::Context),
       {2, 1, 3, 2},
       "abandon completion"},
      {"a completion reply echoing another state",
       with_reply(2, [](SupervisorReply& r) { r.state = 0; }),
       run_failed(FaultKind::Mailbox),
       {2, 1, 3, 2},
       "abandon completion",
       1},
  };
  for (const auto& r : rows) {
    TaskRunRig t;
    // The start event is queued before the row's own changes, so a run that gets to the supervisor
    // does so in the same way in each row.
    t.start_event();
    r.arrange(t);
    EXPECT_EQ(t.run_task(), r.expected) << r.label;
    EXPECT_EQ(t.supervisor.sent, r.sent) << r.label;
    // back() is undefined on an empty vector, and the first two rows fail before any step is
    // logged; for them the empty string stands in.
    EXPECT_EQ(t.supervisor.steps.empty() ? "" : t.supervisor.steps.back(), r.last_step) << r.label;
    EXPECT_EQ(t.registration.deferred.size(), r.kept) << r.label;
    EXPECT_TRUE(t.registration.request_answered) << r.label;  // never left waiting on a reply
    // A run that fails at the supervisor does not hand over by itself. What happens after a
    // failure is left to the task body.
    EXPECT_EQ(std::ranges::count(t.task_work.steps, "hand over"), 0) << r.label;
  }
  // The failed close is kept as a notice of the lost context, carrying the failure.
  TaskRunRig t;
  t.start_event();
  with_reply(5, [](SupervisorReply& r) { r.failure = NativeFault::Shutdown; })(t);
  (void)t.run_task();
  // The kept event must be a loss notice for this run's context with the failure from the close
  // reply, so whoever reads it later still learns why the close failed.
  const auto notice = t.registration.deferred.pop();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->body, (decltype(notice->body){ContextLostNotice<5>{kRunContext, NativeFault::Shutdown}}));
}

// The claim is answered but the activation is not, so the run waits until the registration's
// deadline at 5,000 ms. It then closes, which sends kind 3, and ends the open activation as
// failed.
TEST_F(TaskRunTest, ReachingTheDeadlineWhileWaitingClosesTheRegistrationFirst) {
  registration.deadline = manual.clock.now() + milliseconds(5'000);
  supervisor.tamper = [](std::optional<SupervisorReply>& reply) {
    if (reply && reply->answer_kind == 1) reply.reset();  // the activation is never answered
  };
  start_event();
  const auto start = manual.clock.now();
  EXPECT_EQ(run_task(), run_failed(FaultKind::Deadline));
  // A lower bound only: the run must not give up before the deadline, while the exact instant at
  // which the clock stops is left open.
  EXPECT_GE(manual.elapsed(start), milliseconds(5'000));
  EXPECT_TRUE(registration.closed);
  EXPECT_EQ(supervisor.sent, (std::vector<std::uint32_t>{2, 1, 3}));  // the close went out before the answer
  EXPECT_EQ(supervisor.steps.back(), "settle activation failed");
}

// Sorts what a wait can return. Faults, shutdown, loss of a context and cancellation close the
// registration; ordinary data for a live context is the one row that leaves it open. Loss notices
// that were accepted are also kept for later readers.
TEST_F(TaskRunTest, RunEvents) {
  const struct {
    const char* label;
    std::function<void(TaskRunRig&)> arrange;
    ControllerResult<AgentRuntimeEvent> expected;
    bool closed;
    std::size_t kept;
  } rows[] = {
      {"the context's deadline, earlier than the registration's",
       [](TaskRunRig& t) {
         t.mailbox.deadline = t.manual.clock.now() + milliseconds(100);
         t.registration.deadline = t.manual.clock.now() + milliseconds(900);
         // Placed between the two deadlines: a wait bounded by the registration's 900 ms would
         // return this data at 500 ms, so the Deadline fault proves that the context's 100 ms was
         // used.
         t.mailbox.arrive(milliseconds(500), {RuntimeData<2>{}});
       },
       run_failed(FaultKind::Deadline), true, 0},
      {"an in-band fault",
       [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {InBandFault{run_fault(FaultKind::Audit)}}); },
       run_failed(FaultKind::Audit), true, 0},
      {"shutdown", [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {RuntimeShutdown{}}); },
       run_failed(FaultKind::Shutdown), true, 0},
      {"another context lost",
       [](TaskRunRig& t) {
         // Not this run's {1, 2}, so the registry is not asked to record the loss. The run still
         // ends, and the notice is kept.
         t.mailbox.arrive(milliseconds(0), {ContextLostNotice<6>{{3, 4}}});
       },
       run_failed(FaultKind::ContextLost), true, 1},
      {"this run's context lost",
       [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {ContextLostNotice<5>{kRunContext}}); },
       run_failed(FaultKind::ContextLost), true, 1},
      {"this run's context lost, the registry refuses",
       [](TaskRunRig& t) {
         // The notice below is default-constructed as well, so both name the same context and the
         // registry is asked. Its refusal turns the answer into a Context fault and the notice is
         // not kept.
         t.registration.context = {};
         t.supervisor.records_lost = false;
         t.mailbox.arrive(milliseconds(0), {ContextLostNotice<5>{}});
       },
       run_failed(FaultKind::Context), true, 0},
      {"this run's context lost, the supervisor released",
       [](TaskRunRig& t) {
         t.registration.supervisor_mode = kSupervisorUnavailable;
         t.mailbox.arrive(milliseconds(0), {ContextLostNotice<6>{kRunContext}});
       },
       run_failed(FaultKind::Context), true, 0},
      {"data while the context is live", [](TaskRunRig& t) { t.mailbox.arrive(milliseconds(0), {RuntimeData<2>{}}); },
       AgentRuntimeEvent{RuntimeData<2>{}}, false, 0},
      {"data after the context stopped",
       [](TaskRunRig& t) {
         t.mailbox.live = false;
         t.mailbox.arrive(milliseconds(0), {RuntimeData<2>{}});
       },
       run_failed(FaultKind::Mailbox), true, 1},
  };
  for (const auto& r : rows) {
    TaskRunRig t;
    r.arrange(t);
    EXPECT_EQ(t.next_event(), r.expected) << r.label;
    EXPECT_EQ(t.registration.closed, r.closed) << r.label;
    EXPECT_EQ(t.registration.deferred.size(), r.kept) << r.label;
  }
  // Only a notice naming this run's context is recorded in the registry.
  TaskRunRig t;
  t.registration.context = {3, 4};
  // Two notices are read in turn, the first for this run's context and the second for another. The
  // count of 1 below shows that just the first was recorded.
  t.mailbox.arrive(milliseconds(0), {ContextLostNotice<6>{{3, 4}}});
  t.mailbox.arrive(milliseconds(0), {ContextLostNotice<6>{{1, 1}}});
  (void)t.next_event();
  (void)t.next_event();
  EXPECT_EQ(std::ranges::count(t.supervisor.steps, "record lost"), 1);

  // The reasons 2, 3 and 4 each have their own fault. The rest of those listed, 0, 1 and 5, give
  // Cancelled, so a number outside the known range still ends the run.
  const std::pair<std::uint8_t, FaultKind> reasons[] = {
      {0, FaultKind::Cancelled},        {1, FaultKind::Cancelled},     {2, FaultKind::HumanTakeover},
      {3, FaultKind::SuspendRequested}, {4, FaultKind::PolicyRevoked}, {5, FaultKind::Cancelled},
  };
  for (const auto& [reason, fault] : reasons) {
    TaskRunRig c;
    c.mailbox.reason = reason;
    c.mailbox.arrive(milliseconds(0), {RuntimeCancellation{}});
    EXPECT_EQ(c.next_event(), run_failed(fault)) << int(reason);
    EXPECT_TRUE(c.registration.closed);
  }
}

// Sleeps on the manual clock, so the 300 ms in the test below pass when the clock is moved and not
// in real time.
class ManualRunTimer final : public RunTimer {
 public:
  explicit ManualRunTimer(platform::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<void> sleep_for(milliseconds duration) override {
    co_await testing::wait_until(clock_.now() + duration);
  }

 private:
  platform::ManualClock& clock_;
};

TEST_F(TaskRunTest, TheStepsWaitOnTheRunsOwnEvents) {
  ManualRunTimer timer{manual.clock};
  AgentRunEvents run_events{registration, mailbox, supervisor, timer};
  // Reason 3 is what turns the cancellation below into SuspendRequested, the same mapping as in
  // the table of the previous test.
  mailbox.reason = 3;
  mailbox.arrive(milliseconds(50), {RuntimeCancellation{}});
  const auto start = manual.clock.now();
  EXPECT_EQ(testing::drive_wait(io, manual.clock, run_events.next_run_event()),
            run_failed(FaultKind::SuspendRequested));
  EXPECT_GE(manual.elapsed(start), milliseconds(50));
  EXPECT_TRUE(registration.closed);
  // The cancellation has just closed this registration, and it is refused from now on; a newly
  // made one gives no fault.
  EXPECT_EQ(run_events.check_registration(registration), run_failed(FaultKind::Context));
  EXPECT_EQ(run_events.check_registration(AgentRunRegistration{}), std::nullopt);

  mailbox.arrive(milliseconds(0), {RuntimeData<3>{}});
  // This call does not wait. The second one finds the mailbox empty and answers at once with
  // nothing.
  EXPECT_EQ(run_events.take_pending_event(), AgentRuntimeEvent{RuntimeData<3>{}});
  EXPECT_EQ(run_events.take_pending_event(), std::nullopt);
  const auto before = manual.clock.now();
  (void)testing::drive_wait(io, manual.clock, [](AgentRunEvents& e) -> asio::awaitable<bool> {
    co_await e.sleep_for(milliseconds(300));
    co_return true;
  }(run_events));
  EXPECT_GE(manual.elapsed(before), milliseconds(300));
}

TEST_F(TaskRunTest, ClosingTheRun) {
  // Once: the second close sends nothing.
  registration.claim = ContextEntryRecord{.context = kRunContext};
  // The claim set above matters: without a context entry the close succeeds but sends no request,
  // as the first row of the table shows.
  EXPECT_EQ(close_agent_run(registration, supervisor), kRunDone);
  EXPECT_EQ(close_agent_run(registration, supervisor), kRunDone);
  EXPECT_EQ(supervisor.sent, std::vector<std::uint32_t>{3});
  // The supervisor's reply is in the mailbox by now, but nothing here reads it. Sending the close
  // does not count as its acknowledgement.
  EXPECT_FALSE(registration.close_acknowledged);

  const struct {
    const char* label;
    std::function<void(AgentRunRegistration&, FakeSupervisor&)> arrange;
    ControllerResult<void> expected;
    bool sent;
  } rows[] = {
      {"no context entry", [](AgentRunRegistration&, FakeSupervisor&) {}, kRunDone, false},
      {"supervisor unavailable",
       [](AgentRunRegistration& r, FakeSupervisor&) {
         r.claim = ContextEntryRecord{};
         r.supervisor_mode = kSupervisorUnavailable;
       },
       run_failed(FaultKind::Context), false},
      {"an unsent close",
       [](AgentRunRegistration& r, FakeSupervisor& s) {
         r.claim = ContextEntryRecord{};
         s.unsendable_kind = 3;
       },
       run_failed(FaultKind::Context), false},
  };
  for (const auto& r : rows) {
    TaskRunRig t;
    r.arrange(t.registration, t.supervisor);
    EXPECT_EQ(close_agent_run(t.registration, t.supervisor), r.expected) << r.label;
    EXPECT_EQ(!t.supervisor.sent.empty(), r.sent) << r.label;
    // The registration is marked closed even if the request could not be sent, so a failed close
    // is not tried a second time.
    EXPECT_TRUE(t.registration.closed) << r.label;
  }
  // An external host closes its own run.
  TaskRunRig t;
  auto host = std::make_shared<ClosingHost>();
  t.registration.external_host = host;
  // A claim is present, so without the host a close request would go out. The empty `sent` list
  // shows that the host's own close takes its place.
  t.registration.claim = ContextEntryRecord{};
  EXPECT_EQ(close_agent_run(t.registration, t.supervisor), kRunDone);
  EXPECT_EQ(host->closes, 1);
  EXPECT_TRUE(t.supervisor.sent.empty());
}

// Covers two functions that may act once per registration: the schedule's refresh, guarded by the
// admission marker, and the early start of the completion, guarded by `completion_started`.
TEST_F(TaskRunTest, ScheduleRefreshAndEarlyCompletion) {
  registration.admission = supervisor.entry;
  EXPECT_EQ(refresh_run_schedule(registration, supervisor, task_work, accounting), kRunDone);
  EXPECT_EQ(registration.admission_marker, kAdmissionUsed);
  EXPECT_EQ(ledgers.calls, (std::vector<std::string>{"audit", "progress metrics"}));
  // The first call set the marker to used, so the same arguments are now refused.
  EXPECT_EQ(refresh_run_schedule(registration, supervisor, task_work, accounting),
            run_failed(FaultKind::Context));  // used

  // The marker is cleared again so that the next refusal is due to the supervisor's mode; the mode
  // is then restored so that the last one is due to the progress block.
  registration.admission_marker = 0;
  registration.supervisor_mode = kSupervisorUnavailable;
  EXPECT_EQ(refresh_run_schedule(registration, supervisor, task_work, accounting), run_failed(FaultKind::Context));
  registration.supervisor_mode = 0;
  task_work.progress_block = false;
  EXPECT_EQ(refresh_run_schedule(registration, supervisor, task_work, accounting), run_failed(FaultKind::Contract));

  // The early start marks completion once and abandons a completion it cannot send.
  AgentRunRegistration early;
  early.completion_due = true;
  supervisor.steps.clear();
  supervisor.unsendable_kind = 2;
  // Success, although the request could not be sent: the completion is abandoned and the failure
  // is not reported. It still counts as started, so the second call below adds no step.
  EXPECT_EQ(begin_run_completion(early, supervisor), kRunDone);
  EXPECT_TRUE(early.completion_started);
  EXPECT_TRUE(early.request_answered);
  EXPECT_EQ(supervisor.steps, (std::vector<std::string>{"begin completion", "abandon completion"}));
  EXPECT_EQ(begin_run_completion(early, supervisor), kRunDone);
  EXPECT_EQ(supervisor.steps.size(), 2u);
  // Not due, or the admission already used: nothing.
  AgentRunRegistration used;
  used.completion_due = true;
  used.admission_marker = kAdmissionUsed;
  EXPECT_EQ(begin_run_completion(used, supervisor), kRunDone);
  // An admission that was already used means there is nothing left to complete early, so the call
  // succeeds without setting the mark.
  EXPECT_FALSE(used.completion_started);
  AgentRunRegistration spent;
  spent.completion_due = true;
  // The largest 64-bit value has no successor: adding 1 would wrap round to 0, a sequence the run
  // itself refuses. The call answers a Contract fault.
  spent.supervisor_sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(begin_run_completion(spent, supervisor), run_failed(FaultKind::Contract));
}

TaskOutcome failure_of(ControllerFaultKind fault) { return {TaskOutcomeClass::Failure, std::move(fault)}; }
ControllerFaultKind browser_of(BrowserFault kind) { return ControllerFaultKind::browser(kind); }

// Two mappings from a task's outcome to numbers, checked at their boundaries. For the stop reason
// the order of precedence matters: the outcome's own fault comes first, then the deadline flag,
// then the cancellation reason.
TEST_F(TaskRunTest, StopReasonsAndOutcomeCodes) {
  const struct {
    TaskOutcome outcome;
    std::uint8_t reason;
    bool deadline;
    std::uint8_t stop;
  } stops[] = {
      {failure_of(run_fault(FaultKind::Deadline)), 0, false, 3},
      {failure_of(run_fault(FaultKind::Deadline)), 9, false, 3},  // above 4 reads as none
      {failure_of(run_fault(FaultKind::Shutdown)), 0, false, kNoProgressStop},
      {failure_of(run_fault(FaultKind::Shutdown)), 0, true, 6},
      {failure_of(run_fault(FaultKind::Shutdown)), 2, true, 6},
      {failure_of(run_fault(FaultKind::Shutdown)), 2, false, 1},
      {failure_of(run_fault(FaultKind::Shutdown)), 4, false, 5},
      {failure_of(run_fault(FaultKind::Shutdown)), 1, false, 0},
      {failure_of(run_fault(FaultKind::Shutdown)), 3, false, 0},
      {TaskOutcome{}, 2, true, kNoProgressStop},
  };
  // A Shutdown with reason 2 gives 6 if the deadline was reached and 1 if not. An outcome without
  // a fault gives no stop at all, even with reason 2 and the deadline flag set.
  for (const auto& r : stops) {
    EXPECT_EQ(progress_stop_reason(r.outcome, r.reason, r.deadline), r.stop) << int(r.reason) << r.deadline;
  }

  const struct {
    TaskOutcome outcome;
    std::uint8_t code;
  } codes[] = {
      {TaskOutcome{}, 23},
      {TaskOutcome{TaskOutcomeClass::Record}, 20},
      {failure_of(run_fault(FaultKind::Deadline)), 20},
      {failure_of(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, AccountFault::Stale))),
       20},
      {failure_of(browser_of(BrowserFault::NoExtractionEvidence)), 20},
      {failure_of(ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::NeedsHuman, HumanNeed{}}))),
       20},
      {failure_of(ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::Tool}))),
       18},
      {failure_of(browser_of(BrowserFault::TurnLimit)), 18},
  };
  // Action faults are split by their detail: the one that needs a human gives 20, the tool's gives
  // 18. Looking at the outer fault alone would not be enough.
  for (const auto& r : codes) EXPECT_EQ(progress_outcome_code(r.outcome), r.code) << int(r.code);
}

TEST_F(TaskRunTest, ScopedAccountingWaitModeAndTerminalFault) {
  const TaskOutcome none{};
  const TaskOutcome record{TaskOutcomeClass::Record};
  const TaskOutcome failed = failure_of(run_fault(FaultKind::Shutdown));
  const struct {
    // A reference, so the three outcomes above have to live as long as the table.
    const TaskOutcome& outcome;
    std::uint8_t kind;
    std::uint8_t detail;
    bool holds;
  } accounting[] = {
      {none, 0, 9, true},     {none, 1, 20, false}, {record, 1, 20, true}, {record, 1, 19, false},
      {record, 0, 20, false}, {failed, 2, 0, true}, {failed, 0, 0, false},
  };
  // An empty outcome goes with kind 0, where the detail of 9 does no harm. A record needs kind 1
  // together with detail 20, the code that progress_outcome_code gives for it; 19 is refused. A
  // failure goes with kind 2.
  for (const auto& r : accounting) {
    EXPECT_EQ(scoped_accounting_holds(r.outcome, r.kind, r.detail), r.holds) << int(r.kind) << "/" << int(r.detail);
  }

  EXPECT_EQ(scoped_wait_mode(none, true, 2), 0);
  EXPECT_EQ(scoped_wait_mode(record, true, 0), 2);
  // For a failure the last argument decides: both ends of the range 1 to 4 give mode 1, while 0
  // and 5 just outside it give 0.
  EXPECT_EQ(scoped_wait_mode(failed, false, 1), 1);
  EXPECT_EQ(scoped_wait_mode(failed, false, 4), 1);
  EXPECT_EQ(scoped_wait_mode(failed, false, 0), 0);
  EXPECT_EQ(scoped_wait_mode(failed, false, 5), 0);

  // The first number selects the refusal and the second the stop cause. A cause of 0 or 5 is left
  // empty, whereas a refusal of 8 is not accepted and gives a Contract fault in place of a
  // RuntimeTerminal one.
  EXPECT_EQ(runtime_terminal_fault(3, 2),
            ControllerFaultKind::with(FaultKind::RuntimeTerminal,
                                      RuntimeTerminalDetail{RuntimeRefusal::Shutdown, StopCause::HumanTakeover}));
  EXPECT_EQ(runtime_terminal_fault(7, 0),
            ControllerFaultKind::with(FaultKind::RuntimeTerminal,
                                      RuntimeTerminalDetail{RuntimeRefusal::ControlDebt, std::nullopt}));
  EXPECT_EQ(runtime_terminal_fault(0, 5),
            ControllerFaultKind::with(FaultKind::RuntimeTerminal,
                                      RuntimeTerminalDetail{RuntimeRefusal::Scope, std::nullopt}));
  EXPECT_EQ(runtime_terminal_fault(8, 1).kind, FaultKind::Contract);
}

// A writer that throws while it holds the lock poisons the cell. Publishing has to work
// nevertheless, or whoever waits for the task would get no result.
TEST_F(TaskRunTest, TheResultIsPublishedAlsoThroughAPoisonedLock) {
  TaskResultCell cell;
  EXPECT_THROW((void)cell.result.with([](std::optional<TaskResult>&) -> int { throw std::runtime_error("writer"); }),
               std::runtime_error);
  ASSERT_TRUE(cell.result.poisoned());
  publish_task_result(cell, TaskResult{.outcome_class = TaskOutcomeClass::Failure, .form = 0, .summary = "s"});
  // The -1 stands for a cell without a result, so a publication that did nothing would show up as
  // a wrong number and not as an empty optional being read.
  const auto kind = cell.result.with([](std::optional<TaskResult>& r) { return r ? int(r->outcome_class) : -1; });
  EXPECT_EQ(kind, 2);
}

// A browser context whose close answers come from its fields; every step of the close lands in `steps`.
class FakeClosableContext final : public ClosableBrowserContext {
 public:
  BrowserContextState& state() override { return context_state; }
  void take_pending_plan() override { steps.push_back("take plan"); }
  void stop_agent_context() override { steps.push_back("stop context"); }
  void signal_run_cancellation() override { steps.push_back("cancel run"); }
  void set_closing_markers() override { steps.push_back("closing markers"); }
  void release_context_records() override { steps.push_back("release records"); }
  // Hands the settlement out once and leaves none behind, so a second request during the same
  // close would find nothing to settle.
  bool take_settlement() override { return std::exchange(settlement, false); }
  bool settle_with_run_ledgers() override {
    steps.push_back("settle");
    return settles;
  }
  std::optional<BrowserFault> work_final_check() override { return final_check; }
  AgentContextCloseState agent_context_close_state() override { return close_state; }
  ContextQuiescence quiescence() override { return still; }

  // Returned by reference from state(), so the close writes its stopped mark and its sticky fault
  // straight into this field, where the test reads them.
  BrowserContextState context_state;
  std::vector<std::string> steps;
  bool settlement = false;
  bool settles = true;
  std::optional<BrowserFault> final_check;
  AgentContextCloseState close_state;
  ContextQuiescence still;
};

// The close gives a code and may also leave a sticky fault in the context. Unfinished actions and
// an agent context that did not close give a code alone, while a failed settlement or final check
// leaves its fault in both places.
TEST(TaskContextClose, TheCodeOfTheClose) {
  const auto browser = [](BrowserFault f) { return std::optional(BrowserFaultKind::of(f)); };
  const auto no_code = std::optional<BrowserFaultKind>{};
  const struct {
    const char* label;
    std::function<void(FakeClosableContext&)> arrange;
    // A requested stop suppresses the code of an earlier sticky fault, but the fault itself stays
    // in the context: see the last two rows.
    bool stop_requested;
    std::optional<BrowserFaultKind> code;
    std::optional<BrowserFaultKind> sticky;
  } rows[] = {
      {"clean", [](FakeClosableContext&) {}, false, no_code, no_code},
      {"settled cleanly", [](FakeClosableContext& c) { c.settlement = true; }, false, no_code, no_code},
      {"an action in its slot", [](FakeClosableContext& c) { c.still.action_in_slot = true; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"a pending read", [](FakeClosableContext& c) { c.still.pending_read = true; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"a queued effect", [](FakeClosableContext& c) { c.still.queued_effect = true; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"a settlement not final", [](FakeClosableContext& c) { c.still.settlements_final = false; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"the run ledger open", [](FakeClosableContext& c) { c.still.run_ledger_state = 5; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"the run ledger with an entry", [](FakeClosableContext& c) { c.still.run_ledger_pending = 1; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"an unsettled usage marker", [](FakeClosableContext& c) { c.still.unsettled_usage[2] = true; }, false,
       browser(BrowserFault::ActionPending), no_code},
      {"nothing settled",
       [](FakeClosableContext& c) {
         c.settlement = true;
         c.settles = false;
       },
       false, browser(BrowserFault::Transport), browser(BrowserFault::Transport)},
      {"the final check fails after the settlement",
       [](FakeClosableContext& c) {
         c.settlement = true;
         c.settles = false;
         // Both the settlement and the final check fail here, and the answer is Journal: the final
         // check's fault takes precedence over the Transport fault that the row above gets.
         c.final_check = BrowserFault::Action;
       },
       false, browser(BrowserFault::Journal), browser(BrowserFault::Journal)},
      {"the final check fails without a settlement",
       [](FakeClosableContext& c) { c.final_check = BrowserFault::Action; }, false, browser(BrowserFault::Journal),
       browser(BrowserFault::Journal)},
      {"the agent context still open", [](FakeClosableContext& c) { c.close_state.open = true; }, false,
       browser(BrowserFault::Transport), no_code},
      {"the agent context's close failed", [](FakeClosableContext& c) { c.close_state.close_failed = true; }, false,
       browser(BrowserFault::Transport), no_code},
      {"a sticky fault",
       [](FakeClosableContext& c) { c.context_state.sticky_fault = BrowserFaultKind::of(BrowserFault::Clock); }, false,
       browser(BrowserFault::Clock), browser(BrowserFault::Clock)},
      {"a sticky fault with a stop requested",
       [](FakeClosableContext& c) { c.context_state.sticky_fault = BrowserFaultKind::of(BrowserFault::Clock); }, true,
       no_code, browser(BrowserFault::Clock)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto context = std::make_unique<FakeClosableContext>();
    r.arrange(*context);
    // Taken before the move, because `context` is empty afterwards. The pointer stays valid for
    // the checks as long as `closed` owns the returned context.
    auto* const held = context.get();
    const auto closed = close_browser_context(std::move(context), r.stop_requested);
    EXPECT_EQ(closed.context.get(), held);  // handed back boxed, the same context
    EXPECT_EQ(closed.code, r.code);
    EXPECT_EQ(held->context_state.sticky_fault, r.sticky);
    EXPECT_TRUE(held->context_state.stopped);
    EXPECT_FALSE(held->settlement);  // taken out, leaving none
    const std::vector<std::string> first = {"take plan", "stop context", "cancel run", "closing markers",
                                            "release records"};
    // Compares the first five steps, as rows with a settlement log "settle" after them. The range
    // needs at least five logged steps to be valid, so a close that skipped some of them would
    // read past the end.
    EXPECT_EQ(std::vector(held->steps.begin(), held->steps.begin() + 5), first);
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
