/*
 * Drives the work accounting functions against scripted fakes and checks three things after each
 * call: the fault returned, the order of ledger calls and the state left in the work. The ledgers
 * write to one shared call log, so order across them can be compared as a single list. The helpers
 * build on each other: a work is built, then its progress is opened, then steps are started or
 * accounted, and the log is cleared between stages. The second half runs the pending-audit loop on
 * a manual clock, with a scripted sink that closes items in the same ledger the loop reads.
 */
#include "nomvel/agent_controller/work_accounting.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/accounting_fakes.hpp"
#include "support/controller_fakes.hpp"
#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using std::chrono::milliseconds;
using testing::FakeAuditLedger;
using testing::FakeGrantTable;
using testing::FakePageStateSource;
using testing::FakeRunClock;
using testing::LedgerScript;
using testing::ReleaseCount;
using testing::ScriptSupervisor;

// A built work takes this as its clock floor. The rig's run clock reads 5,010, ten above it, so a
// catch-up is accepted unless a test changes the clock.
constexpr std::uint64_t kAccountingWindowStart = 5'000;
// The two identities differ only in the work, 7 against 8, so a mismatch can come from nothing
// else.
const AuditIdentity kAuditOwn{{1, 2}, WorkIdentity{7}, {3, 4}};
const AuditIdentity kAuditOther{{1, 2}, WorkIdentity{8}, {3, 4}};

const ControllerFaultKind kAccountingRefusal = ControllerFaultKind::of(FaultKind::Accounting);
const ControllerFaultKind kAuditRefusal = ControllerFaultKind::of(FaultKind::Audit);
const ControllerFaultKind kAccountingFull = ControllerFaultKind::of(FaultKind::Backpressure);
// Answered when an awaited event turned out not to be this work's audit answer and was handed on
// to the mailbox.
const ControllerFaultKind kAuditForwarded = ControllerFaultKind::of(FaultKind::Mailbox);
const ControllerFaultKind kAccountingContract = ControllerFaultKind::of(FaultKind::Contract);

// Members are initialised in declaration order and later ones take earlier ones as arguments:
// script must stay above supervisor, releases above table and run_clock, and clock above journal.
struct AccountingRig {
  platform::ManualClock clock;
  ReleaseCount releases;
  LedgerScript script;
  ScriptSupervisor supervisor{script};
  std::shared_ptr<FakeGrantTable> table = std::make_shared<FakeGrantTable>(releases);
  std::shared_ptr<FakeRunClock> run_clock = std::make_shared<FakeRunClock>(kAccountingWindowStart + 10, releases);
  std::shared_ptr<WorkEventJournal> journal = create_work_event_journal({9}, clock).value();

  AccountingRig() { table->grant_window = {kAccountingWindowStart, kAccountingWindowStart + 100'000}; }

  // Returns the result unopened so that refusal tests can read the fault. The table, run clock and
  // journal are shared with the work, so a test can still change them after the build. The clock
  // goes in as a plain pointer, so the rig has to outlive the work.
  ControllerResult<WorkAccounting> build() {
    return build_controller_work(
        supervisor, WorkAccountingInputs{table, std::make_shared<const std::string>("find kettles"), 12,
                                         WorkRunValues{kAuditOwn, 42}, nullptr, &clock, run_clock, journal});
  }
  // Clears the six calls made by the build, so a later call list starts with the test's own first
  // call.
  WorkAccounting built() {
    auto work = build().value();
    script.calls.clear();
    return work;
  }
  // Leaves a lease, a progress count of 3, an empty journal and an empty call log. Draining the
  // journal matters twice: later event lists would otherwise start with the opening event, and
  // fill_journal needs all the room.
  WorkAccounting opened() {
    auto work = built();
    EXPECT_TRUE(open_work_progress(work, 42));
    journalled();
    script.calls.clear();
    return work;
  }
  // Taking an event removes it, so a second call returns only what was journalled since the first.
  std::vector<std::uint8_t> journalled() {
    std::vector<std::uint8_t> kinds;
    while (auto event = take_work_event(*journal)) kinds.push_back(event->body.kind);
    return kinds;
  }
  // Expects an empty journal, since it pushes exactly the capacity and requires each push to
  // succeed. The next push after it is the one refused.
  void fill_journal() {
    for (std::size_t i = 0; i < kWorkEventJournalCapacity; ++i) ASSERT_TRUE(push_work_event(*journal, {}));
  }
};

TEST(WorkAccounting, BuildingRegistersAndOpensTheFiveLedgersInOrder) {
  const std::vector<std::string> all = {"register find kettles", "open audit",          "open metrics",
                                        "open progress metrics", "open action metrics", "open sixth"};
  struct Case {
    std::string refused;
    std::size_t calls;
    ControllerFaultKind fault;
  };
  // The call count includes the refused call itself. For "metrics" it is 3: the registration, the
  // audit ledger, then the metrics ledger that refuses. Nothing after that is opened. A refused
  // registration answers Contract, a refused ledger Accounting.
  const Case cases[] = {{"registration", 1, kAccountingContract},  {"audit", 2, kAccountingRefusal},
                        {"metrics", 3, kAccountingRefusal},        {"progress metrics", 4, kAccountingRefusal},
                        {"action metrics", 5, kAccountingRefusal}, {"sixth", 6, kAccountingRefusal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    AccountingRig rig;
    rig.supervisor.refuse = c.refused == "registration";
    rig.script.refuse_open = c.refused;
    EXPECT_EQ(rig.build().error(), c.fault);
    EXPECT_EQ(rig.script.calls, std::vector(all.begin(), all.begin() + c.calls));
  }
  AccountingRig rig;
  const auto work = rig.build();
  ASSERT_TRUE(work);
  EXPECT_EQ(rig.script.calls, all);
  EXPECT_EQ(work->progress_count, 1u);
  // The floor starts at the start of the grant window, 5,000, not at the run clock's 5,010.
  EXPECT_EQ(work->clock_floor, kAccountingWindowStart);
  EXPECT_FALSE(work->lease);
  EXPECT_FALSE(work->step_start);
  EXPECT_FALSE(work->first_step_fault);
}

// The rows pin the order inside a catch-up. The clock is checked first, and a bad reading changes
// nothing. The count then rises before the audit ledger answers, so a refused audit leaves count 2
// with floor 5,000. The floor moves once the audit is accepted and before the progress metrics
// answer, so a refusal there leaves count 2 with floor 5,010.
TEST(WorkAccounting, TheCatchUp) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> clock_ms;
    std::uint64_t count_before = 1;
    bool refuse_audit = false;
    std::optional<ProgressAccountingFault> progress_refusal;
    ControllerResult<void> answer;
    std::uint64_t count_after = 2;
    std::uint64_t floor_after = kAccountingWindowStart;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The floor is inclusive: 5,000 is accepted and 4,999 is refused. A count at its largest value
  // is refused instead of wrapping to 0, and the floor stays put even though the clock reading was
  // good.
  const Case cases[] = {
      {"accepted", kAccountingWindowStart + 10, 1, false, {}, {}, 2, kAccountingWindowStart + 10},
      {"the floor itself", kAccountingWindowStart, 1, false, {}, {}, 2, kAccountingWindowStart},
      {"clock unavailable",
       std::nullopt,
       1,
       false,
       {},
       std::unexpected(kAccountingContract),
       1,
       kAccountingWindowStart},
      {"below the floor",
       kAccountingWindowStart - 1,
       1,
       false,
       {},
       std::unexpected(kAccountingContract),
       1,
       kAccountingWindowStart},
      {"count at its largest",
       kAccountingWindowStart + 10,
       kMax,
       false,
       {},
       std::unexpected(kAccountingRefusal),
       kMax,
       kAccountingWindowStart},
      {"audit refused",
       kAccountingWindowStart + 10,
       1,
       true,
       {},
       std::unexpected(kAuditRefusal),
       2,
       kAccountingWindowStart},
      {"node sequence", kAccountingWindowStart + 10, 1, false, ProgressAccountingFault::NodeSequence,
       std::unexpected(ControllerFaultKind::with(FaultKind::ProgressAccounting, ProgressAccountingFault::NodeSequence)),
       2, kAccountingWindowStart + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountingRig rig;
    auto work = rig.built();
    // Set after the build, so that only the catch-up under test sees the bad input.
    rig.run_clock->now = c.clock_ms;
    work.progress_count = c.count_before;
    rig.script.refuse_audit = c.refuse_audit;
    rig.script.progress_refusal = c.progress_refusal;
    EXPECT_EQ(catch_up_accounting(work), c.answer);
    EXPECT_EQ(work.progress_count, c.count_after);
    EXPECT_EQ(work.clock_floor, c.floor_after);
    // The audit ledger is given the count from before the rise: it records 1 while the work
    // already holds 2.
    if (c.count_after != c.count_before) EXPECT_EQ(rig.script.audited_counts, std::vector<std::uint64_t>{1});
  }
}

TEST(WorkAccounting, OpeningTheProgressCatchesUpAroundTheLeaseAndJournalsKindTwo) {
  AccountingRig rig;
  auto work = rig.built();
  // One catch-up runs before the lease is taken and one after it, which takes the count from 1 to
  // 3. The run clock stands still at 5,010, so the second catch-up also relies on a reading equal
  // to the floor being accepted.
  ASSERT_TRUE(open_work_progress(work, 42));
  EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"audit", "progress metrics", "lease find kettles 42", "audit",
                                                        "progress metrics"}));
  // The 77 is the number that later step calls carry in the log, as in "step progress 77".
  EXPECT_EQ(work.lease, (ProgressLease{1, 77}));
  EXPECT_EQ(work.progress_count, 3u);
  EXPECT_EQ(rig.journalled(), std::vector<std::uint8_t>{work_event_kind::kProgressOpened});

  AccountingRig refused;
  auto without = refused.built();
  refused.script.give_lease = false;
  EXPECT_EQ(open_work_progress(without, 42).error(), kAccountingContract);
  EXPECT_FALSE(without.lease);
  EXPECT_TRUE(refused.journalled().empty());
}

TEST(WorkAccounting, StartingAStep) {
  AccountingRig rig;
  auto work = rig.opened();
  const AccountedStep step{5, kStepAccounted, 0};
  // Moves the clock off its starting value, so the recorded start has to be the time of the call.
  rig.clock.advance(milliseconds(30));
  ASSERT_TRUE(start_step_accounting(work, step));
  EXPECT_EQ(work.step_start, rig.clock.now());
  EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"step progress 77", "audit", "progress metrics"}));
  EXPECT_EQ(rig.journalled(), std::vector<std::uint8_t>{work_event_kind::kStepStarted});
  // A step start that is still set blocks another one; the limited start test resets it by hand to
  // get past this.
  EXPECT_EQ(start_step_accounting(work, step).error(), kAccountingRefusal);  // started twice

  AccountingRig no_lease;
  auto unleased = no_lease.built();
  EXPECT_EQ(start_step_accounting(unleased, step).error(), kAccountingContract);

  AccountingRig refusing;
  auto refused = refusing.opened();
  // The ledger's refusal comes before the journal push, so no event announces a step that was not
  // recorded.
  refusing.script.step_record = kProgressRecordRefused;
  EXPECT_EQ(start_step_accounting(refused, step).error(), kAccountingRefusal);
  EXPECT_TRUE(refusing.journalled().empty());
}

TEST(WorkAccounting, AccountingAPageStep) {
  // Eight different bytes, so a marker that was cut short or reordered in the event payload would
  // not compare equal.
  const AccountedStep step{0x0102030405060708, kStepAccounted, 0};
  const AccountedStep unflagged{1, 0, 0};
  struct Case {
    const char* name;
    const AccountedStep* step;
    bool leased = true;
    std::uint8_t metrics = kStepMetricsAccepted;
    std::uint8_t action_metrics = kStepMetricsAccepted;
    std::uint8_t record = 0;
    ControllerFaultKind fault;
  };
  // Each row spoils one input and leaves the rest acceptable. Whatever the cause, nothing reaches
  // the journal. Only the missing lease answers Contract.
  const Case cases[] = {
      {"absent step", nullptr, true, 8, 8, 0, kAccountingRefusal},
      {"not flagged", &unflagged, true, 8, 8, 0, kAccountingRefusal},
      {"metrics refuse", &step, true, 3, 8, 0, kAccountingRefusal},
      {"action metrics refuse", &step, true, 8, 0, 0, kAccountingRefusal},
      {"no lease", &step, false, 8, 8, 0, kAccountingContract},
      {"progress layer refuses", &step, true, 8, 8, kProgressRecordRefused, kAccountingRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountingRig rig;
    auto work = c.leased ? rig.opened() : rig.built();
    rig.script.metrics = c.metrics;
    rig.script.action_metrics = c.action_metrics;
    rig.script.page_step_record = c.record;
    EXPECT_EQ(account_page_step(work, c.step, 2).error(), c.fault);
    EXPECT_TRUE(rig.journalled().empty());
  }
  AccountingRig rig;
  auto work = rig.opened();
  ASSERT_TRUE(account_page_step(work, &step, 3));
  EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"metrics", "action metrics", "page step progress 77", "audit",
                                                        "progress metrics"}));
  const auto event = take_work_event(*rig.journal);
  ASSERT_TRUE(event);
  // The last argument is added to the base kind, so a call with 3 journals the base plus 3.
  EXPECT_EQ(event->body.kind, work_event_kind::kPageStepAccounted + 3);
  std::uint64_t marker = 0;
  // The marker sits in the first eight payload bytes in the machine's own byte order. Copying it
  // out avoids reading the byte buffer through a pointer of another type.
  std::memcpy(&marker, event->body.payload.data(), sizeof marker);
  EXPECT_EQ(marker, step.marker);
}

TEST(WorkAccounting, ALimitedStepStart) {
  const AccountedStep step{5, kStepAccounted, 0};
  AccountingRig rig;
  auto work = rig.opened();
  std::uint8_t counter = 3;
  // The limit is tested before anything else: at 3 of 3 the counter stays, no ledger is called and
  // no step start is set.
  EXPECT_EQ(limited_step_start(counter, 3, &work, step).error(), ControllerFaultKind::browser(BrowserFault::TurnLimit));
  EXPECT_EQ(counter, 3);
  EXPECT_TRUE(rig.script.calls.empty());
  EXPECT_FALSE(work.step_start);

  counter = 0;
  EXPECT_EQ(limited_step_start(counter, 3, nullptr, step), step);  // no work: go on at once
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(limited_step_start(counter, 3, &work, step), step);
  EXPECT_EQ(counter, 2);
  // The step already started: the first fault is kept, a later one does not replace it.
  const auto journal_fault = ControllerFaultKind::browser(BrowserFault::Journal);
  // The caller sees a browser Journal fault, while the accounting fault behind it is kept in
  // first_step_fault.
  EXPECT_EQ(limited_step_start(counter, 3, &work, step).error(), journal_fault);
  EXPECT_EQ(work.first_step_fault, kAccountingRefusal);
  // Without this reset the call would be refused as already started, with the same Accounting
  // fault, and would not show whether the kept fault was replaced.
  work.step_start.reset();
  rig.script.step_record = kProgressRecordRefused;
  // A start without a lease answers Contract, which differs from the Accounting fault already
  // kept, so an unchanged field shows that the first fault stays.
  work.lease.reset();
  // The limit rises to 4 because a counter that has reached 3 would meet a limit of 3 and answer
  // TurnLimit instead.
  EXPECT_EQ(limited_step_start(counter, 4, &work, step).error(), journal_fault);
  EXPECT_EQ(work.first_step_fault, kAccountingRefusal);
}

// The journal push comes last and nothing is rolled back when it fails. After Backpressure the
// lease is held, the count has risen and the ledger calls have been made, so this fault does not
// mean that nothing happened.
TEST(WorkAccounting, AFullJournalAnswersBackpressureAfterTheLedgers) {
  const AccountedStep step{5, kStepAccounted, 0};
  {
    AccountingRig rig;
    auto work = rig.built();
    rig.fill_journal();
    EXPECT_EQ(open_work_progress(work, 42).error(), kAccountingFull);
    EXPECT_TRUE(work.lease);
    EXPECT_EQ(work.progress_count, 3u);
  }
  {
    AccountingRig rig;
    auto work = rig.opened();
    rig.fill_journal();
    EXPECT_EQ(start_step_accounting(work, step).error(), kAccountingFull);
    EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"step progress 77", "audit", "progress metrics"}));
  }
  {
    AccountingRig rig;
    auto work = rig.opened();
    rig.fill_journal();
    EXPECT_EQ(account_page_step(work, &step, 0).error(), kAccountingFull);
    // Metrics, action metrics and page step progress, then the two calls of the catch-up.
    EXPECT_EQ(rig.script.calls.size(), 5u);
  }
}

// ---- The audit catch-up ----------------------------------------------------------------------------------------

// The sink answers each delivered record from a script; settling an accepted answer closes one pending item.
struct ScriptAuditDelivery final : AuditDelivery {
  explicit ScriptAuditDelivery(FakeAuditLedger& ledger) : ledger(ledger) {}
  // Scripted answers are used up from the front. Once they run out, each record gets an answer for
  // the work's own identity that needs no waiting.
  AuditSinkAnswer deliver_audit_record(const AuditRecord& record) override {
    delivered.push_back(record.sequence);
    auto answer = answers.empty() ? AuditSinkAnswer{0, kAuditOwn, {}} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  // Only RuntimeData<2> counts as an audit answer. A first payload byte of 1 names this work and
  // any other value names the other one; other event types give nothing.
  std::optional<AuditSinkAnswer> read_awaited_answer(const AgentRuntimeEvent& event) override {
    if (const auto* data = std::get_if<RuntimeData<2>>(&event.body)) {
      return AuditSinkAnswer{1, data->payload[0] == 1 ? kAuditOwn : kAuditOther, {}};
    }
    return std::nullopt;
  }
  ControllerResult<void> forward_to_mailbox(const AuditSinkAnswer&) override {
    ++forwarded_answers;
    return mailbox_answer;
  }
  ControllerResult<void> forward_to_mailbox(AgentRuntimeEvent) override {
    ++forwarded_events;
    return mailbox_answer;
  }
  // Lowers the pending count that the loop under test reads, which is how the loop comes to an
  // end. Any answer but accepted leaves the item pending.
  std::expected<std::uint8_t, std::uint8_t> settle_audit_answer(const AuditSinkAnswer&) override {
    ++settled;
    if (settle_answer == kAuditAnswerAccepted && ledger.pending > 0 && close_items) --ledger.pending;
    return settle_answer;
  }
  FakeAuditLedger& ledger;
  std::vector<AuditSinkAnswer> answers;
  std::vector<std::uint64_t> delivered;
  ControllerResult<void> mailbox_answer;
  std::uint8_t settle_answer = kAuditAnswerAccepted;
  bool close_items = true;
  int forwarded_answers = 0;
  int forwarded_events = 0;
  int settled = 0;
};

// Declaration order matters here too: accounting comes before the work built from it, manual
// before events, and ledger before the delivery that keeps a reference to it.
struct AuditCatchUpRig {
  testing::ManualWaitClock manual;
  asio::io_context io;
  AccountingRig accounting;
  WorkAccounting work = accounting.built();
  std::shared_ptr<FakeAuditLedger> ledger = std::make_shared<FakeAuditLedger>();
  std::shared_ptr<FakePageStateSource> pages = std::make_shared<FakePageStateSource>();
  BrowserContextState state;
  testing::FakeRunEvents events{manual.clock};
  ScriptAuditDelivery delivery{*ledger};

  // Six records are always present, more than the largest pending count used, 5, so a loop that
  // stops early has not run out of records. The page state and the delivery share one ledger.
  explicit AuditCatchUpRig(std::uint32_t pending) {
    for (std::uint64_t s = 1; s <= 6; ++s) ledger->records.push_back({s, {}});
    ledger->pending = pending;
    ledger->last = 6;
    pages->state.audit = ledger;
    state.page_states = pages;
  }
  // Runs the coroutine on the manual clock, so waits cost no real time. An empty optional equals
  // no expected result, so a run that gives no result fails the comparison.
  std::optional<ControllerResult<void>> deliver() {
    return testing::drive_wait(io, manual.clock, deliver_pending_audit(work, state, events, delivery));
  }
};

RuntimeData<2> audit_answer_event(std::uint8_t own) {
  RuntimeData<2> data;
  data.payload[0] = own;
  return data;
}

TEST(WorkAccounting, TheAuditCatchUp) {
  {
    AuditCatchUpRig rig(0);
    EXPECT_EQ(rig.deliver(), ControllerResult<void>{});
    EXPECT_TRUE(rig.delivery.delivered.empty());
  }
  {
    AuditCatchUpRig rig(2);  // two records, each accepted: the ledger is clear before the fourth pass
    EXPECT_EQ(rig.deliver(), ControllerResult<void>{});
    EXPECT_EQ(rig.delivery.delivered, (std::vector<std::uint64_t>{1, 2}));
  }
  {
    // Four records are delivered and accepted, one is still pending, and the catch-up answers
    // Audit although no single delivery failed.
    AuditCatchUpRig rig(5);  // one more than the passes
    EXPECT_EQ(rig.deliver(), std::unexpected(kAuditRefusal));
    EXPECT_EQ(rig.delivery.delivered.size(), 4u);
  }
  {
    AuditCatchUpRig rig(1);
    rig.ledger->last = 0;  // no last sequence
    EXPECT_EQ(rig.deliver(), std::unexpected(kAuditRefusal));
  }
  {
    AuditCatchUpRig rig(1);
    // Items are pending but there is no record to deliver for them.
    rig.ledger->records.clear();
    EXPECT_EQ(rig.deliver(), std::unexpected(kAuditRefusal));
  }
  {
    AuditCatchUpRig rig(1);
    // An answer for work 8 goes to the mailbox and is not settled here. The catch-up still ends
    // with Audit, even though the forwarding succeeded.
    rig.delivery.answers = {{0, kAuditOther, {}}};
    EXPECT_EQ(rig.deliver(), std::unexpected(kAuditRefusal));
    EXPECT_EQ(rig.delivery.forwarded_answers, 1);
    EXPECT_EQ(rig.delivery.settled, 0);
    // The first run used up the scripted answer, so it is set again. The item is still pending
    // because nothing was settled, which lets the same rig run twice.
    rig.delivery.answers = {{0, kAuditOther, {}}};
    // When the mailbox itself refuses, its fault is returned in place of Audit.
    rig.delivery.mailbox_answer = std::unexpected(kAccountingFull);
    EXPECT_EQ(rig.deliver(), std::unexpected(kAccountingFull));
  }
  {
    AuditCatchUpRig rig(1);
    rig.delivery.settle_answer = 3;
    EXPECT_EQ(rig.deliver(), std::unexpected(kAuditRefusal));
  }
  {
    AuditCatchUpRig rig(1);
    rig.pages->fault = contract_fault();
    EXPECT_EQ(rig.deliver(), std::unexpected(kAccountingContract));
  }
}

TEST(WorkAccounting, AnAwaitedAuditAnswerIsTheRunsNextEvent) {
  {
    AuditCatchUpRig rig(1);
    // The sink defers its answer, so the catch-up has to wait for the run's next event and settle
    // the answer read from that.
    rig.delivery.answers = {{kAuditAnswerAwaited, kAuditOwn, {}}};
    rig.events.arrive(milliseconds(200), AgentRuntimeEvent{audit_answer_event(1)});
    const auto start = rig.manual.clock.now();
    EXPECT_EQ(rig.deliver(), ControllerResult<void>{});
    // Shows that the catch-up really waited for the event at 200 ms and did not settle the
    // deferred answer at once.
    EXPECT_GE(rig.manual.elapsed(start), milliseconds(200));
    EXPECT_EQ(rig.delivery.settled, 1);
  }
  struct Case {
    const char* name;
    ControllerResult<AgentRuntimeEvent> event;
    ControllerFaultKind fault;
    int forwarded;
  };
  // The first two rows fail in different ways, one event being no audit answer and the other an
  // answer for work 8, yet both are forwarded whole and end in Mailbox. A fault from the wait is
  // returned unchanged, with no event to forward.
  const Case cases[] = {
      {"another event", AgentRuntimeEvent{RuntimeData<3>{}}, kAuditForwarded, 1},
      {"another work's answer", AgentRuntimeEvent{audit_answer_event(0)}, kAuditForwarded, 1},
      {"the wait's fault", std::unexpected(ControllerFaultKind::of(FaultKind::Deadline)),
       ControllerFaultKind::of(FaultKind::Deadline), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditCatchUpRig rig(1);
    rig.delivery.answers = {{kAuditAnswerAwaited, kAuditOwn, {}}};
    rig.events.arrive(milliseconds(10), c.event);
    EXPECT_EQ(rig.deliver(), std::unexpected(c.fault));
    EXPECT_EQ(rig.delivery.forwarded_events, c.forwarded);
    // Nothing is settled in these cases, so the audit item stays pending.
    EXPECT_EQ(rig.delivery.settled, 0);
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
