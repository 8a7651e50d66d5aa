#include "nomvel/agent_controller/settle.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <functional>
#include <string>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/work_context_fake.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using Settled = ControllerResult<std::optional<SettledStep>>;

class CompletingExecutor final : public PageActionExecutor {
 public:
  ControllerResult<std::optional<ExecutorRecord>> take_action_completion(std::uint64_t) override {
    return std::optional{ExecutorRecord{}};
  }
  ExecutorPageState current_page_state() override { return {}; }
  std::optional<ControllerFaultKind> register_waker(TaskWaker) override { return std::nullopt; }
  std::optional<ControllerFaultKind> check_clock(std::uint64_t) override { return std::nullopt; }
  ControllerResult<std::optional<ExecutorRecord>> take_navigation_completion(std::uint64_t) override {
    return std::optional<ExecutorRecord>{};
  }
  std::optional<ControllerFaultKind> plain_request(const ExecutorRequestHeader&, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<ControllerFaultKind> addressed_request(std::string_view, std::uint16_t,
                                                       const std::vector<std::uint8_t>&, const ExecutorRequestHeader&,
                                                       std::uint64_t) override {
    return std::nullopt;
  }
  ControllerResult<std::optional<ExecutorRecord>> take_request_result(std::uint64_t) override {
    return std::optional<ExecutorRecord>{};
  }
  ControllerResult<std::optional<ExecutorRecord>> take_settle_report(std::uint64_t) override {
    return std::optional<ExecutorRecord>{};
  }
};

class FixedPageClock final : public PageClock {
 public:
  std::optional<std::uint64_t> read() override { return 1'000; }
};

class CountingSink final : public PortMessageSink {};

class SinkPort final : public AgentContextPort {
 public:
  PortAnswer command(PortCommandRecord) override { return {}; }
  std::uint8_t sequence_notice(std::uint64_t) override { return 0; }
  std::uint8_t send_dispatch(DispatchRecord) override { return 0; }
  std::uint8_t prepared_action(PreparedActionDispatch, PortSinkBox sink) override {
    sinks += sink != nullptr;
    return kExecutorAccepted;
  }
  std::uint8_t request(PortRequest, PortSinkBox) override { return 0; }
  int sinks = 0;
};

ControllerFaultKind not_ready() {
  return ControllerFaultKind::with(FaultKind::Observation, ObservationFailure{ObservationFault::NotReady});
}

class ScriptedSteps final : public SettleSteps {
 public:
  explicit ScriptedSteps(platform::ManualClock& clock) : clock_(clock) {}
  ControllerResult<void> commit_step() override { return log("commit", commit_fault); }
  void store_settle_hint() override { calls.push_back("hint"); }
  bool capture_check_applies() override { return capture_check; }
  ControllerResult<std::uint64_t> page_clock_checked() override { return 1'000; }
  ControllerResult<void> admit_to_page(bool with_executor, std::uint64_t) override {
    calls.push_back(with_executor ? "prepare" : "supervisor");
    if (admission_fault) return std::unexpected(*admission_fault);
    return {};
  }
  std::optional<ReadFault> check_captures() override { return capture_verdict; }
  ControllerResult<PreparedActionDispatch> admit_action_dispatch() override {
    calls.push_back("admit");
    return PreparedActionDispatch{};
  }
  void take_pending_report() override { calls.push_back("report"); }
  std::uint8_t dispatch_through_executor(PreparedActionDispatch, std::uint64_t) override {
    calls.push_back("executor dispatch");
    return kExecutorAccepted;
  }
  PortSinkBox make_action_sink() override { return std::make_unique<CountingSink>(); }
  ControllerResult<void> take_action_outcome(bool accepted) override {
    calls.push_back(accepted ? "outcome accepted" : "outcome refused");
    return {};
  }
  asio::awaitable<ControllerResult<ExecutorRecord>> watch_completion() override {
    calls.push_back("watch");
    co_return ExecutorRecord{};
  }
  ControllerResult<std::optional<std::uint64_t>> claim_completion(const ExecutorRecord&) override { return first_due; }
  ControllerResult<std::optional<std::uint64_t>> next_action_due_time() override {
    ++due_asks;
    return due_stays ? std::optional<std::uint64_t>{1'500} : std::nullopt;
  }
  asio::awaitable<SleepEnd> watched_sleep(Clock::time_point until) override {
    sleeps.push_back(until - clock_.now());
    if (until > clock_.now()) clock_.advance(until - clock_.now());
    co_return SleepEnd{};
  }
  ControllerResult<void> journal(std::uint8_t kind) override {
    calls.push_back("event " + std::to_string(kind));
    return {};
  }
  asio::awaitable<ControllerResult<SettleLook>> timed_observation() override {
    ++observations;
    co_return observe(observations);
  }
  bool target_still_present(Clock::time_point) override { return present; }
  bool target_may_change(Clock::time_point) override { return may_change; }
  ControllerResult<std::vector<std::uint8_t>> build_step_state(const SettleLook& look) override {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(look.fingerprint)};
  }
  ControllerResult<std::vector<std::uint8_t>> assess_action_outcome() override { return std::vector<std::uint8_t>{7}; }

  ControllerResult<void> log(std::string what, std::optional<ControllerFaultKind> fault) {
    calls.push_back(std::move(what));
    if (fault) return std::unexpected(*fault);
    return {};
  }

  std::optional<ControllerFaultKind> commit_fault, admission_fault;
  bool capture_check = false;
  std::optional<ReadFault> capture_verdict;
  std::optional<std::uint64_t> first_due;
  bool due_stays = false;
  bool present = false;
  bool may_change = false;
  // The n-th look (from 1): by default each differs from the one before.
  std::function<ControllerResult<SettleLook>(int)> observe = [](int n) {
    return SettleLook{static_cast<std::uint64_t>(n), {}};
  };
  std::vector<std::string> calls;
  std::vector<Clock::time_point::duration> sleeps;
  int observations = 0;
  int due_asks = 0;

 private:
  platform::ManualClock& clock_;
};

struct DecisionSettleRig {
  explicit DecisionSettleRig(bool with_executor = false, bool wide = true) {
    if (with_executor) page->executor = std::make_shared<CompletingExecutor>();
    page->clock = std::make_shared<FixedPageClock>();
    page->deadline = context->manual.now() + 10min;
    page->port = port;
    work.page = page;
    work.context = context;
    request = SettleRequest{&work, wide, &steps};
  }
  Settled settle() {
    asio::io_context io{1};
    auto result = asio::co_spawn(io, settle_after_decision(request), asio::use_future);
    io.run();
    return result.get();
  }
  bool called(const std::string& what) const {
    return std::find(steps.calls.begin(), steps.calls.end(), what) != steps.calls.end();
  }

  std::shared_ptr<testing::FakeContext> context = std::make_shared<testing::FakeContext>();
  std::shared_ptr<PageRecord> page = std::make_shared<PageRecord>();
  std::shared_ptr<SinkPort> port = std::make_shared<SinkPort>();
  ScriptedSteps steps{context->manual};
  PageWork work;
  SettleRequest request;
};

TEST(SettleDispatchTest, TheDispatchGoesThroughTheExecutorOrThePortWithAFreshSink) {
  DecisionSettleRig executor(true);
  ASSERT_TRUE(executor.settle());
  EXPECT_EQ(std::vector<std::string>(executor.steps.calls.begin(), executor.steps.calls.begin() + 7),
            (std::vector<std::string>{"commit", "hint", "prepare", "admit", "report", "executor dispatch",
                                      "outcome accepted"}));
  EXPECT_EQ(std::count(executor.steps.calls.begin(), executor.steps.calls.end(), "report"), 1)
      << "the pending report is taken once";

  DecisionSettleRig ported;
  ASSERT_TRUE(ported.settle());
  EXPECT_TRUE(ported.called("supervisor"));
  EXPECT_TRUE(ported.called("watch"));
  EXPECT_EQ(ported.port->sinks, 1);
  EXPECT_TRUE(ported.called("outcome accepted"));

  DecisionSettleRig portless;
  portless.page->port.reset();
  ASSERT_TRUE(portless.settle());
  EXPECT_TRUE(portless.called("outcome refused")) << "13 without a port";
}

TEST(SettleDispatchTest, RefusalsBeforeTheSendEndTheSettle) {
  DecisionSettleRig revoked;
  revoked.steps.admission_fault = ControllerFaultKind::of(FaultKind::Context);
  EXPECT_EQ(revoked.settle().error(), ControllerFaultKind::of(FaultKind::Context));
  EXPECT_FALSE(revoked.called("admit"));

  DecisionSettleRig captured;
  captured.steps.capture_check = true;
  captured.steps.capture_verdict = ReadFault::ExpansionMismatch;
  EXPECT_EQ(captured.settle().error(),
            ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, ReadFault::ExpansionMismatch)));

  DecisionSettleRig uncaptured;
  uncaptured.steps.capture_verdict = ReadFault::ExpansionMismatch;  // the check does not apply
  EXPECT_TRUE(uncaptured.settle());

  DecisionSettleRig uncommitted;
  uncommitted.steps.commit_fault = ControllerFaultKind::of(FaultKind::Audit);
  EXPECT_EQ(uncommitted.settle().error(), ControllerFaultKind::of(FaultKind::Audit));
  EXPECT_FALSE(uncommitted.called("hint"));
}

TEST(SettleCompletionTest, AContextEventDuringTheCompletionWaitIsKept) {
  DecisionSettleRig rig(true);
  rig.context->events.push_back({WorkContextEvent::Kind::Message, {}});
  EXPECT_EQ(rig.settle().error(), ControllerFaultKind::of(FaultKind::Mailbox));
  EXPECT_EQ(rig.page->events.size(), 1u);

  DecisionSettleRig full(true);
  for (std::size_t i = 0; i < kPageEventCapacity; ++i) ASSERT_TRUE(push_page_event(*full.page, {}));
  full.context->events.push_back({WorkContextEvent::Kind::Message, {}});
  EXPECT_EQ(full.settle().error(), ControllerFaultKind::of(FaultKind::Backpressure));
}

TEST(SettleCompletionTest, DueTimesArePassedAtMostEightTimes) {
  DecisionSettleRig pending;
  pending.steps.first_due = 1'250;
  pending.steps.due_stays = true;
  const auto settled = pending.settle();
  ASSERT_FALSE(settled);
  EXPECT_TRUE(settled.error().is(FaultKind::Contract));
  EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/settle.cpp:"));
  EXPECT_EQ(pending.steps.due_asks, 8);
  EXPECT_EQ(pending.steps.sleeps.front(), 250ms) << "slept until the due time";
  EXPECT_EQ(pending.steps.observations, 0);

  DecisionSettleRig settles;
  settles.steps.first_due = 900;  // already passed
  ASSERT_TRUE(settles.settle());
  EXPECT_EQ(settles.steps.due_asks, 1);
  EXPECT_EQ(settles.steps.sleeps.front(), 0ms);
  EXPECT_TRUE(settles.called("event 24")) << "journal event 24 opens the observations";
}

TEST(SettleObservationTest, NotReadyLooksAreRetriedSixteenTimes) {
  DecisionSettleRig rig;
  rig.steps.observe = [](int) -> ControllerResult<SettleLook> { return std::unexpected(not_ready()); };
  EXPECT_EQ(rig.settle().error(), not_ready());
  EXPECT_EQ(rig.steps.observations, 17);
  EXPECT_EQ(rig.steps.sleeps, std::vector<Clock::time_point::duration>(16, 500ms));

  DecisionSettleRig late;
  late.page->deadline = late.context->manual.now() + 1'200ms;
  late.steps.observe = [](int) -> ControllerResult<SettleLook> { return std::unexpected(not_ready()); };
  EXPECT_EQ(late.settle().error(), ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(late.steps.sleeps.size(), 2u) << "the third retry would end after the page deadline";

  DecisionSettleRig narrow(false, false);
  narrow.steps.observe = [](int) -> ControllerResult<SettleLook> { return std::unexpected(not_ready()); };
  EXPECT_EQ(narrow.settle().error(), not_ready());
  EXPECT_EQ(narrow.steps.observations, 1) << "only a wide-read work retries";

  DecisionSettleRig other;
  other.steps.observe = [](int) -> ControllerResult<SettleLook> {
    return std::unexpected(
        ControllerFaultKind::with(FaultKind::Observation, ObservationFailure{ObservationFault::RendererLost}));
  };
  EXPECT_FALSE(other.settle());
  EXPECT_EQ(other.steps.observations, 1);
}

TEST(SettleObservationTest, ChangeWaitsAndStabilityPollsAreBoundedAndGuarded) {
  struct Case {
    const char* name;
    bool wide;
    bool present;
    bool may_change;
    std::function<ControllerResult<SettleLook>(int)> observe;
    ClockDuration page_deadline;
    int observations;
    std::uint8_t settled_fingerprint;
  };
  const auto distinct = [](int n) -> ControllerResult<SettleLook> {
    return SettleLook{static_cast<std::uint64_t>(n), {}};
  };
  const auto steady = [](int n) -> ControllerResult<SettleLook> {
    return SettleLook{static_cast<std::uint64_t>(n < 2 ? n : 2), {}};
  };
  const Case cases[] = {
      {"not wide-read", false, true, true, distinct, 10min, 1, 1},
      {"guards closed", true, false, false, distinct, 10min, 1, 1},
      {"four change waits", true, true, false, distinct, 10min, 5, 5},
      {"three stability polls", true, false, true, distinct, 10min, 4, 4},
      {"both", true, true, true, distinct, 10min, 8, 8},
      {"equal fingerprints settle at once", true, false, true, steady, 10min, 3, 2},
      {"no poll past the deadline", true, true, true, distinct, 1'000ms, 3, 3},
  };
  for (const auto& c : cases) {
    DecisionSettleRig rig(false, c.wide);
    rig.page->deadline = rig.context->manual.now() + c.page_deadline;
    rig.steps.present = c.present;
    rig.steps.may_change = c.may_change;
    rig.steps.observe = c.observe;
    const auto settled = rig.settle();
    ASSERT_TRUE(settled) << c.name << ": " << fault_text(settled.error());
    ASSERT_TRUE(*settled) << c.name;
    EXPECT_EQ(rig.steps.observations, c.observations) << c.name;
    EXPECT_EQ((*settled)->state, std::vector<std::uint8_t>{c.settled_fingerprint}) << c.name;
    EXPECT_EQ((*settled)->assessment, std::vector<std::uint8_t>{7}) << c.name;
    for (const auto sleep : rig.steps.sleeps) EXPECT_EQ(sleep, 400ms) << c.name;
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
