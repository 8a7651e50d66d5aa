// A Work page task's audit ledger: the agent audit ledger of the task's context behind the controller's page-state
// ledger. Steps are recorded as their slot's state, taken in deliveries of at most 16 of the oldest events, one
// delivery a record, and dropped only once storage's acknowledgement of that delivery is settled.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/seams/work_ledgers.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"
#include "nomvel/desktop/work_agent_task/task_world.hpp"

namespace work_task_audit_test {

namespace ac = nomvel::agent_controller;
namespace agent_audit = nomvel::agentic::agent_audit;
using nomvel::desktop::work_agent_task::AuditedSlot;
using nomvel::desktop::work_agent_task::kAuditDeliveryKept;
using nomvel::desktop::work_agent_task::kAuditNothingToSettle;
using nomvel::desktop::work_agent_task::read_audit_delivery_record;
using nomvel::desktop::work_agent_task::task_audit_settings;
using nomvel::desktop::work_agent_task::TaskAuditLedger;
using nomvel::desktop::work_agent_task::TaskStepAudit;

constexpr agent_audit::ContextIdentity kContext{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
constexpr std::uint64_t kWindowStart = 1'000;
constexpr std::uint64_t kWindowEnd = 100'000;

const ac::ControllerResult<void> kAuditFault = std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Audit));

// A task's ledger with its steps timed by a clock the case sets.
struct AuditRig {
  std::shared_ptr<TaskAuditLedger> ledger =
      TaskAuditLedger::open(task_audit_settings(kContext, 3, kWindowStart, kWindowEnd));
  std::optional<std::uint64_t> now = kWindowStart;
  TaskStepAudit steps{ledger, [this] { return now; }, {}};

  // `n` events: actions dispatched and settled in turn.
  void record_steps(int n) {
    for (int i = 0; i < n; ++i) {
      const auto recorded = i % 2 == 0 ? steps.began(AuditedSlot::Action, i) : steps.ended(AuditedSlot::Action, i, {});
      ASSERT_TRUE(recorded) << i;
    }
  }
  // Storage's acknowledgement of the delivery `record` names, for `identity`.
  agent_audit::AuditAcknowledgement ack_of(const ac::AuditRecord& record,
                                           agent_audit::AuditAckOutcome outcome = agent_audit::AuditAckOutcome::Stored,
                                           agent_audit::ContextIdentity identity = kContext) {
    const auto note = read_audit_delivery_record(record);
    EXPECT_TRUE(note);
    return {note ? note->delivery : agent_audit::PendingAuditDelivery{}, note ? note->generation : 0, identity,
            outcome};
  }
};

TEST(WorkTaskAuditTest, DeliveriesCarryTheOldestEventsInOrderAndAreDroppedOnlyOnceStorageAcknowledgedThem) {
  AuditRig rig;
  ASSERT_TRUE(rig.ledger);
  rig.record_steps(20);
  EXPECT_EQ(rig.ledger->pending_count(), 20u);
  EXPECT_EQ(rig.ledger->last_sequence(), 20u);

  const auto first = rig.ledger->take_next_record(std::nullopt, ac::kAuditTakeLimit);
  ASSERT_TRUE(first);
  const auto note = read_audit_delivery_record(*first);
  ASSERT_TRUE(note);
  EXPECT_EQ(first->sequence, 16u);
  EXPECT_EQ(note->delivery.count, 16);
  EXPECT_EQ(note->delivery.first_sequence, 1u);
  EXPECT_EQ(note->delivery.last_sequence, 16u);
  EXPECT_EQ(rig.ledger->pending_kind(), 1) << "a delivery awaits storage";
  EXPECT_EQ(rig.ledger->take_next_record(16, ac::kAuditTakeLimit), std::nullopt) << "not taken twice";
  EXPECT_EQ(rig.ledger->query(0), std::unexpected(kAuditNothingToSettle)) << "storage has not answered";

  rig.ledger->storage_answered(rig.ack_of(*first));
  EXPECT_EQ(rig.ledger->query(0), ac::kAuditAnswerAccepted);
  EXPECT_EQ(rig.ledger->pending_count(), 4u);
  EXPECT_EQ(rig.ledger->pending_kind(), 0);

  const auto second = rig.ledger->take_next_record(16, ac::kAuditTakeLimit);
  ASSERT_TRUE(second);
  const auto rest = read_audit_delivery_record(*second);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->delivery.count, 4);
  EXPECT_EQ(rest->delivery.first_sequence, 17u);
  EXPECT_EQ(rest->delivery.last_sequence, 20u);
  rig.ledger->storage_answered(rig.ack_of(*second));
  EXPECT_EQ(rig.ledger->query(0), ac::kAuditAnswerAccepted);
  EXPECT_EQ(rig.ledger->pending_count(), 0u);
  EXPECT_EQ(rig.ledger->ledger().delivered_total, 20u);
  EXPECT_EQ(rig.ledger->take_next_record(20, ac::kAuditTakeLimit), std::nullopt) << "nothing left to deliver";
  EXPECT_FALSE(rig.ledger->fail_stopped());
}

// Storage that cannot tell whether it stored a delivery leaves it pending; an acknowledgement that names another
// delivery or context fails the ledger for good, and nothing is recorded in it from then on.
TEST(WorkTaskAuditTest, AnUncertainOrMismatchedAcknowledgementLeavesTheDeliveryOpen) {
  struct Case {
    const char* what;
    agent_audit::AuditAckOutcome outcome;
    agent_audit::ContextIdentity identity;
    bool changed_digest;
    std::expected<std::uint8_t, std::uint8_t> answer;
    bool failed;
  };
  const auto mismatch = std::unexpected(static_cast<std::uint8_t>(agent_audit::AuditRefusal::AckMismatch));
  const agent_audit::ContextIdentity other{1};
  const std::vector<Case> cases{
      {"storage could not tell", agent_audit::AuditAckOutcome::Uncertain, kContext, false, kAuditDeliveryKept, false},
      {"another context's acknowledgement", agent_audit::AuditAckOutcome::Stored, other, false, mismatch, true},
      {"another delivery's digest", agent_audit::AuditAckOutcome::Stored, kContext, true, mismatch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditRig rig;
    rig.record_steps(3);
    const auto record = rig.ledger->take_next_record(std::nullopt, ac::kAuditTakeLimit);
    ASSERT_TRUE(record);
    auto ack = rig.ack_of(*record, c.outcome, c.identity);
    if (c.changed_digest) ack.delivery.digest[0] ^= 1;
    rig.ledger->storage_answered(ack);
    EXPECT_EQ(rig.ledger->query(0), c.answer);
    EXPECT_EQ(rig.ledger->pending_count(), 3u) << "the events stay with the ledger";
    EXPECT_EQ(rig.ledger->fail_stopped(), c.failed);
    EXPECT_EQ(rig.ledger->take_next_record(record->sequence, ac::kAuditTakeLimit), std::nullopt);
    EXPECT_EQ(rig.steps.began(AuditedSlot::Navigation, 0).has_value(), !c.failed);
  }
}

// The ledger's bounds are the task's: 64 events queued at most, events within the run's window and never before the
// last one, none once sealed (while what it holds still delivers), and none without a readable run clock. A step
// whose state did not change records nothing and is no fault.
TEST(WorkTaskAuditTest, AStepTheLedgerCannotTakeIsAnAuditFault) {
  {
    AuditRig rig;
    rig.record_steps(64);
    EXPECT_EQ(rig.steps.began(AuditedSlot::Navigation, 0), kAuditFault) << "the 65th event";
    EXPECT_EQ(rig.ledger->pending_count(), 64u);
  }
  {
    AuditRig rig;
    ASSERT_TRUE(rig.ledger->record(AuditedSlot::HandOver, {}, kWindowStart));
    EXPECT_TRUE(rig.ledger->record(AuditedSlot::HandOver, {}, kWindowStart)) << "the same state again";
    EXPECT_EQ(rig.ledger->last_sequence(), 1u);
  }
  struct Case {
    const char* what;
    std::optional<std::uint64_t> now;
    bool seal;
  };
  const std::vector<Case> cases{
      {"before the run's window", kWindowStart - 1, false}, {"after the run's window", kWindowEnd + 1, false},
      {"before the last event", kWindowStart + 9, false},   {"no run clock", std::nullopt, false},
      {"a sealed ledger", kWindowStart + 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditRig rig;
    rig.now = kWindowStart + 10;
    rig.record_steps(1);
    if (c.seal) rig.ledger->seal();
    rig.now = c.now;
    EXPECT_EQ(rig.steps.ended(AuditedSlot::Action, 0, {}), kAuditFault);
    EXPECT_EQ(rig.ledger->last_sequence(), 1u);
    EXPECT_TRUE(rig.ledger->take_next_record(std::nullopt, ac::kAuditTakeLimit)) << "what it holds still delivers";
  }
}

// The page side's steps as a case answers them: every action it is asked to send counted, and sent unless the case
// refuses it.
class CountedPageSteps final : public nomvel::desktop::work_agent_task::WorkLoopPageSteps {
 public:
  asio::awaitable<ac::ControllerResult<void>> navigate(std::string) override { co_return ac::ControllerResult<void>{}; }
  asio::awaitable<ac::ControllerResult<void>> go_back() override { co_return ac::ControllerResult<void>{}; }
  ac::ControllerResult<ac::LoopDispatch> dispatch_action(const ac::LoopPreparedAction&,
                                                         const nomvel::desktop::PageNodeKey&) override {
    ++asked;
    if (refusal) return std::unexpected(*refusal);
    return ac::LoopDispatch{static_cast<std::uint32_t>(asked)};
  }
  int asked = 0;
  std::optional<ac::ControllerFaultKind> refusal;
};

// An action is recorded as begun before it is sent: an action the audit cannot take (the run's window over, no run
// clock, a sealed ledger) never reaches the page and ends its step with Audit, and one the page side refused to send
// is recorded as ended with that refusal, which the loop hears. A sent action's end is recorded once the page
// answered; nothing is delivered by the step itself.
TEST(WorkTaskAuditTest, AnActionIsAuditedBeforeItIsSent) {
  const auto denied = ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> now;
    bool sealed;
    std::optional<ac::ControllerFaultKind> refusal;
    std::optional<ac::ControllerFaultKind> answer;  // the dispatch's fault; none: sent
    int sent;
    std::uint64_t events;  // recorded in the ledger by the dispatch
  };
  const std::vector<Case> cases{
      {"sent", kWindowStart + 5, false, std::nullopt, std::nullopt, 1, 1},
      {"refused by the page side", kWindowStart + 5, false, denied, denied, 1, 2},
      {"after the run's window", kWindowEnd + 1, false, std::nullopt, ac::ControllerFaultKind::of(ac::FaultKind::Audit),
       0, 0},
      {"no run clock", std::nullopt, false, std::nullopt, ac::ControllerFaultKind::of(ac::FaultKind::Audit), 0, 0},
      {"a sealed ledger", kWindowStart + 5, true, std::nullopt, ac::ControllerFaultKind::of(ac::FaultKind::Audit), 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditRig rig;
    rig.now = c.now;
    if (c.sealed) rig.ledger->seal();
    CountedPageSteps page;
    page.refusal = c.refusal;
    nomvel::desktop::work_agent_task::AuditedPageSteps audited(page, rig.steps);
    const auto dispatched = audited.dispatch_action({}, {});
    EXPECT_EQ(page.asked, c.sent);
    EXPECT_EQ(rig.ledger->last_sequence(), c.events);
    if (c.answer) {
      EXPECT_EQ(dispatched, std::unexpected(*c.answer));
      continue;
    }
    ASSERT_TRUE(dispatched);
    asio::io_context io;
    std::optional<ac::ControllerResult<void>> carried;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { carried = co_await audited.action_carried_out(*dispatched); },
        asio::detached);
    io.run();
    EXPECT_EQ(carried, std::optional(ac::ControllerResult<void>{}));
    EXPECT_EQ(rig.ledger->last_sequence(), 2u) << "its end once the page answered";
    EXPECT_EQ(rig.ledger->pending_count(), 2u) << "the events wait for the backlog step or the task's end";
  }
}

TEST(WorkTaskAuditTest, ARecordThatNamesNoDeliveryIsNotRead) {
  EXPECT_EQ(read_audit_delivery_record(ac::AuditRecord{}), std::nullopt);
  ac::AuditRecord record;
  record.body[0] = 1;
  record.body[1] = 17;
  EXPECT_EQ(read_audit_delivery_record(record), std::nullopt) << "more than 16 events";
}

// The Work host is the storage of its tasks' deliveries: it counts what it stored; once it cannot confirm a
// delivery it says so in the Work's diagnostics and stores nothing.
TEST(WorkTaskAuditTest, TheHostCountsWhatItStoredAndSaysWhenItCannotTell) {
  std::vector<std::string> lines;
  nomvel::base::install_work_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
  nomvel::desktop::work_agent_task::WorkTaskHost host({1, 2}, {});
  EXPECT_TRUE(host.store_audit_delivery(16));
  EXPECT_TRUE(host.store_audit_delivery(3));
  host.leave_audit_storage_uncertain();
  EXPECT_FALSE(host.store_audit_delivery(5));
  nomvel::base::install_work_diagnostic_sink({});
  EXPECT_EQ(host.progress().audit_events, 19u);
  EXPECT_EQ(lines, std::vector<std::string>{"store: agent audit append outcome is uncertain"});
}

}  // namespace work_task_audit_test
