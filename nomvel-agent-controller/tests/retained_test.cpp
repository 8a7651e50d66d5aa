/*
 * Drives the forwarding, waiting, resuming and settling of retained work through fakes, and checks
 * both the answers and what was done to the fakes. Two clocks run independently: the page clock
 * gives plain millisecond readings that change when a test sets them, while deadlines are instants
 * on a manual clock, so a 90-second limit costs no real time. Callbacks queued in on_wait act
 * while the task under test is waiting. Contract faults are matched with the last recorded fault
 * site, which must therefore be read before another call records a new one.
 */
#include "nomvel/agent_controller/retained.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/controller_fakes.hpp"
#include "support/work_context_fake.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::ReleaseCount;
using testing::Released;
using Take = ControllerResult<std::optional<ExecutorRecord>>;

// Runs the task to its end on the calling thread with an io_context of its own, so the future is
// ready when get() is called. An exception that leaves the task is rethrown there and fails the
// test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io{1};
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Marks a record by its first byte, which is enough to tell which queued record came back.
ExecutorRecord record_of(std::uint8_t tag) {
  ExecutorRecord record;
  record.bytes[0] = tag;
  return record;
}

// Used as a prefix: what follows the colon is not compared, so code may move within that source
// file without breaking these tests.
constexpr std::string_view kModule = "nomvel-agent-controller/src/retained.cpp:";

// A Contract raised by this module, with its site recorded just before.
::testing::AssertionResult is_retained_contract(const std::optional<ControllerFaultKind>& fault) {
  if (!fault) return ::testing::AssertionFailure() << "no fault";
  if (!fault->is(FaultKind::Contract)) return ::testing::AssertionFailure() << fault_text(*fault);
  // The site comes from shared state and not from the fault passed in, so this check belongs
  // directly after the call that failed. A later failure elsewhere would replace the site.
  if (!read_fault_site().starts_with(kModule)) return ::testing::AssertionFailure() << "site " << read_fault_site();
  return ::testing::AssertionSuccess();
}
// Brings results that carry a value into the same form as steps that return an optional fault, so
// both can go through is_retained_contract.
template <class T>
std::optional<ControllerFaultKind> fault_of(const ControllerResult<T>& result) {
  return result_fault(result);
}

class FakePageClock final : public PageClock {
 public:
  // Counts successful readings alone. With fail_from at 0 the first reading fails; with 1 the
  // first succeeds and every later one fails, because the count then stays at 1.
  std::optional<std::uint64_t> read() override {
    if (fail_from && reads >= *fail_from) return std::nullopt;
    ++reads;
    return value;
  }
  std::uint64_t value = 1'000;
  std::optional<int> fail_from;  // reads that succeed before every later one fails
  int reads = 0;
};

class FakeExecutor final : public PageActionExecutor {
 public:
  // An empty queue answers success without a record, which means "nothing yet" and keeps a wait
  // going. A queued entry may itself be empty, a record or a fault, and each entry is handed out
  // once.
  static Take next(std::deque<Take>& queue) {
    if (queue.empty()) return std::optional<ExecutorRecord>{};
    auto taken = queue.front();
    queue.pop_front();
    return taken;
  }
  Take take_action_completion(std::uint64_t) override { return next(actions); }
  ExecutorPageState current_page_state() override { return page; }
  std::optional<ControllerFaultKind> register_waker(TaskWaker w) override {
    // Stored before the answer is given, so the waker is present even when registration is
    // refused. An empty waker therefore shows that the executor was not asked at all.
    waker = std::move(w);
    return register_fault;
  }
  std::optional<ControllerFaultKind> check_clock(std::uint64_t clock) override {
    // The reading is noted even when the check refuses it, so a test can see which value was
    // offered.
    checked.push_back(clock);
    return check_fault;
  }
  Take take_navigation_completion(std::uint64_t) override { return next(navigations); }
  std::optional<ControllerFaultKind> plain_request(const ExecutorRequestHeader&, std::uint64_t) override {
    // Counted before the answer, so a refused send still shows which form of request was used.
    ++plain_requests;
    return send_fault;
  }
  std::optional<ControllerFaultKind> addressed_request(std::string_view text, std::uint16_t,
                                                       const std::vector<std::uint8_t>&, const ExecutorRequestHeader&,
                                                       std::uint64_t) override {
    addressed_texts.emplace_back(text);
    return send_fault;
  }
  Take take_request_result(std::uint64_t) override { return next(results); }
  Take take_settle_report(std::uint64_t) override { return next(reports); }

  // Completions of each kind have a queue of their own, so a take from the wrong kind leaves
  // visible traces in the sizes.
  std::deque<Take> actions, navigations, results, reports;
  ExecutorPageState page;
  TaskWaker waker;
  std::optional<ControllerFaultKind> register_fault, check_fault, send_fault;
  std::vector<std::uint64_t> checked;
  int plain_requests = 0;
  std::vector<std::string> addressed_texts;
};

struct WorkRig {
  WorkRig() {
    page->executor = executor;
    page->clock = clock;
    // Ten minutes lies beyond the 90 s limit and the 120 s due time used below, so a page deadline
    // decides a wait just where a test shortens it or no other limit applies.
    page->deadline = context->manual.now() + 10min;
    work.page = page;
    work.context = context;
    work.executor_mode = kRetainedExecutorMode;
  }
  Clock::time_point start() const { return start_time; }

  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakePageClock> clock = std::make_shared<FakePageClock>();
  std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
  std::shared_ptr<PageRecord> page = std::make_shared<PageRecord>();
  // Must stay declared after context: members are initialised in declaration order, and this one
  // reads the context's clock.
  Clock::time_point start_time = context->manual.now();
  PageWork work;
};

const auto kOther = ControllerFaultKind::of(FaultKind::Redirected);

// ---- Forwarding -----------------------------------------------------------------------------------------------

struct CountedContents final : OwnedRecordContents {
  // The count is held by the test and outlives this object, so it can be read after the call to
  // see whether ownership ended there.
  explicit CountedContents(ReleaseCount& count) : released{count.count} {}
  Released released;
};
struct CountedSink final : PortMessageSink {
  explicit CountedSink(ReleaseCount& count) : released{count.count} {}
  Released released;
};

// Answers a different code from each call the tests forward, 41 to 44, so a forward to the wrong
// method shows in the code. Sinks are moved into the port and live as long as it does.
class RecordingPort final : public AgentContextPort {
 public:
  PortAnswer command(PortCommandRecord record) override {
    commands.push_back(std::move(record.bytes));
    return {41, 7};
  }
  std::uint8_t sequence_notice(std::uint64_t sequence) override {
    sequences.push_back(sequence);
    return 42;
  }
  std::uint8_t send_dispatch(DispatchRecord) override { return 0; }
  std::uint8_t prepared_action(PreparedActionDispatch, PortSinkBox sink) override {
    sinks.push_back(std::move(sink));
    return 43;
  }
  std::uint8_t request(PortRequest, PortSinkBox sink) override {
    sinks.push_back(std::move(sink));
    return 44;
  }
  std::vector<std::vector<std::uint8_t>> commands;
  std::vector<std::uint64_t> sequences;
  std::vector<PortSinkBox> sinks;
};

TEST(RetainedForwardingTest, WithoutAPortEachAnswers13AndReleasesWhatItWasGiven) {
  const std::shared_ptr<AgentContextPort> none;
  ReleaseCount contents, action_sink, request_sink, dispatch_contents;

  const auto command = send_port_command(none, {{1, 2}, std::make_unique<CountedContents>(contents)});
  EXPECT_EQ(command.code, kNoAgentContextPort);
  EXPECT_EQ(*contents.count, 1);

  // An action hands over two owned things, its contents and its sink, and both have to be released
  // when there is no port to take them.
  EXPECT_EQ(send_port_action(none, {{3}, std::make_unique<CountedContents>(dispatch_contents)},
                             std::make_unique<CountedSink>(action_sink)),
            kNoAgentContextPort);
  EXPECT_EQ(*action_sink.count, 1);
  EXPECT_EQ(*dispatch_contents.count, 1);

  EXPECT_EQ(send_port_request(none, {{4}}, std::make_unique<CountedSink>(request_sink)), kNoAgentContextPort);
  EXPECT_EQ(*request_sink.count, 1);

  // A notice owns nothing to release, and a missing port is reported differently here: as a
  // Contract fault with its site instead of the code the three sends answer.
  const auto notice = notify_port_sequence(none, 9);
  EXPECT_TRUE(is_retained_contract(fault_of(notice)));
}

TEST(RetainedForwardingTest, WithAPortEveryCodeComesBackUnchanged) {
  auto port = std::make_shared<RecordingPort>();
  const std::shared_ptr<AgentContextPort> shared = port;
  // Both sinks below share this one count, so a single early release of either would show in it.
  ReleaseCount sink;

  EXPECT_EQ(send_port_command(shared, {{1, 2}, nullptr}), (PortAnswer{41, 7}));
  EXPECT_EQ(send_port_action(shared, {{3}, nullptr}, std::make_unique<CountedSink>(sink)), 43);
  EXPECT_EQ(send_port_request(shared, {{4}}, std::make_unique<CountedSink>(sink)), 44);
  EXPECT_EQ(notify_port_sequence(shared, 9), 42);
  EXPECT_EQ(port->commands, (std::vector<std::vector<std::uint8_t>>{{1, 2}}));
  EXPECT_EQ(port->sequences, std::vector<std::uint64_t>{9});
  EXPECT_EQ(*sink.count, 0) << "the port holds both sinks";
  EXPECT_EQ(port->sinks.size(), 2u);
}

// ---- Waker --------------------------------------------------------------------------------------------------

TEST(RetainedWakerTest, TerminalWorksAndWorksWithoutExecutorAreContractsAtSitesOfTheirOwn) {
  // Equal sites collapse in a set, so its size tells how many separate checks failed. The tests
  // below use the same method.
  std::set<std::string> sites;
  {
    WorkRig rig;
    rig.work.main_state = kTerminalState;
    EXPECT_TRUE(is_retained_contract(attach_executor_waker(rig.work)));
    sites.insert(read_fault_site());
    // The state is tested before registration, so a finished work leaves no waker behind in the
    // executor.
    EXPECT_FALSE(rig.executor->waker);
  }
  {
    WorkRig rig;
    rig.page->executor.reset();
    EXPECT_TRUE(is_retained_contract(attach_executor_waker(rig.work)));
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), 2u);

  // A refusal by the executor comes back as it is and is not turned into a Contract.
  WorkRig refused;
  refused.executor->register_fault = kOther;
  EXPECT_EQ(attach_executor_waker(refused.work), kOther);
}

TEST(RetainedWakerTest, ACompletionTheExecutorReportsLaterWakesTheWaitingTask) {
  WorkRig rig;
  ASSERT_EQ(attach_executor_waker(rig.work), std::nullopt);
  ASSERT_TRUE(rig.executor->waker);
  // The record is queued before the waker is called, since the woken task looks in that queue. In
  // the other order it could find nothing and go back to waiting.
  rig.context->on_wait.push_back([&] {
    rig.executor->navigations.push_back(std::optional{record_of(5)});
    rig.executor->waker();
  });

  const auto result = run(wait_executor_completion(rig.work, CompletionMode::Navigation, std::nullopt));
  ASSERT_TRUE(result) << fault_text(result.error());
  EXPECT_EQ(*result, record_of(5));
  EXPECT_EQ(rig.context->manual.now(), rig.start()) << "woken before its deadline";
}

// ---- Request wait -------------------------------------------------------------------------------------------

TEST(RetainedRequestWaitTest, MissingClockExecutorOrReadingIsContractEachAtItsOwnSite) {
  std::set<std::string> sites;
  const std::function<void(WorkRig&)> breaks[] = {
      [](WorkRig& rig) { rig.page->clock.reset(); },
      [](WorkRig& rig) { rig.page->executor.reset(); },
      [](WorkRig& rig) { rig.clock->fail_from = 0; },
  };
  for (const auto& broken : breaks) {
    WorkRig rig;
    broken(rig);
    EXPECT_TRUE(is_retained_contract(fault_of(run(request_from_executor(rig.work, {})))));
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), 3u);

  WorkRig stopped;
  // A cancelled work must stop before anything reaches the page, hence the count of zero requests
  // below.
  stopped.context->check_fault = ControllerFaultKind::of(FaultKind::Cancelled);
  EXPECT_EQ(fault_of(run(request_from_executor(stopped.work, {}))), stopped.context->check_fault);
  EXPECT_EQ(stopped.executor->plain_requests, 0);
}

TEST(RetainedRequestWaitTest, TheRequestGoesToItsFormOfSendAndARefusedSendEndsWithItsFault) {
  WorkRig rig;
  rig.executor->send_fault = kOther;
  EXPECT_EQ(fault_of(run(request_from_executor(rig.work, {}))), kOther);
  EXPECT_EQ(rig.executor->plain_requests, 1);

  ExecutorRequest addressed;
  // The presence of this body selects the addressed send. The plain counter then stays at 1 from
  // the request before it.
  addressed.addressed = AddressedRequestBody{"landmark", 3, {1}};
  EXPECT_EQ(fault_of(run(request_from_executor(rig.work, addressed))), kOther);
  EXPECT_EQ(rig.executor->addressed_texts, std::vector<std::string>{"landmark"});
  EXPECT_EQ(rig.executor->plain_requests, 1);
}

TEST(RetainedRequestWaitTest, TheDeadlineIsTheEarlierOfThePageDeadlineAndNinetySeconds) {
  struct Case {
    ClockDuration page_deadline;
    ClockDuration ends_after;
  };
  // No result is queued, so each wait runs out and the manual clock shows how long it took: 90 s
  // under a 10-minute page deadline, 5 s under a 5-second one, and 90 s when the two limits are
  // equal.
  for (const auto& c : {Case{10min, 90s}, Case{5s, 5s}, Case{90s, 90s}}) {
    WorkRig rig;
    rig.page->deadline = rig.start() + c.page_deadline;
    const auto result = run(request_from_executor(rig.work, {}));
    EXPECT_EQ(fault_of(result), ControllerFaultKind::of(FaultKind::Deadline));
    EXPECT_EQ(rig.context->manual.now() - rig.start(), c.ends_after);
  }
}

TEST(RetainedRequestWaitTest, AResultBeatsTheDeadlineAndAnEventBeatsBoth) {
  {
    WorkRig rig;
    // Both the result and the deadline are ready at the next wake.
    rig.context->on_wait.push_back([&] {
      // Advances exactly to the 90 s limit, so that neither readiness alone can explain the
      // outcome.
      rig.context->manual.advance(90s);
      rig.executor->results.push_back(std::optional{record_of(7)});
    });
    const auto result = run(request_from_executor(rig.work, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, record_of(7));
    EXPECT_FALSE(rig.executor->checked.empty()) << "the reading is checked before the result is taken";
  }
  {
    WorkRig rig;
    WorkContextEvent message{WorkContextEvent::Kind::Message, {9}};
    // Three things are ready at the same wake. Events are looked at first, and the result has to
    // stay queued, because a record taken by a wait that ends with Mailbox would be lost.
    rig.context->on_wait.push_back([&] {
      rig.context->manual.advance(90s);
      rig.executor->results.push_back(std::optional{record_of(7)});
      rig.context->events.push_back(message);
    });
    EXPECT_EQ(fault_of(run(request_from_executor(rig.work, {}))), ControllerFaultKind::of(FaultKind::Mailbox));
    EXPECT_EQ(rig.page->events.pop(), message) << "the message is kept for the step loop";
    EXPECT_EQ(rig.executor->results.size(), 1u) << "the result was not taken";
  }
}

TEST(RetainedRequestWaitTest, EventsEndTheWaitByKind) {
  using Kind = WorkContextEvent::Kind;
  const auto mailbox = ControllerFaultKind::of(FaultKind::Mailbox);
  const auto expired_check = ControllerFaultKind::of(FaultKind::Shutdown);
  struct Case {
    Kind kind;
    bool buffer_full;
    std::optional<ControllerFaultKind> recheck;
    ControllerFaultKind expected;
    int checks;
  };
  // The check before sending accounts for one in every row. Cancelled and Expired are signals that
  // get confirmed by a second check, whose fault is the answer; when it finds none, the wait ends
  // with Mailbox like any other event.
  const Case cases[] = {
      {Kind::Message, false, std::nullopt, mailbox, 1},
      {Kind::Message, true, std::nullopt, ControllerFaultKind::of(FaultKind::Backpressure), 1},
      {Kind::Cancelled, false, std::nullopt, mailbox, 2},
      {Kind::Cancelled, false, ControllerFaultKind::of(FaultKind::Cancelled),
       ControllerFaultKind::of(FaultKind::Cancelled), 2},
      {Kind::Expired, false, expired_check, expired_check, 2},
      {Kind::Empty, false, std::nullopt, mailbox, 1},
  };
  for (const auto& c : cases) {
    WorkRig rig;
    // Runs no iterations unless the row asks for a full buffer, and then fills it to capacity so
    // that the next message has no room.
    for (std::size_t i = 0; c.buffer_full && i < kPageEventCapacity; ++i) {
      ASSERT_TRUE(push_page_event(*rig.page, {}));
    }
    rig.context->recheck_fault = c.recheck;
    rig.context->events.push_back({c.kind, {1}});
    EXPECT_EQ(fault_of(run(request_from_executor(rig.work, {}))), c.expected) << static_cast<int>(c.kind);
    EXPECT_EQ(rig.context->checks, c.checks);
    // Works out what the page buffer should hold: 0 for events that are not messages, 1 for a
    // message that fits, and the unchanged capacity when the buffer was already full.
    const std::size_t kept = c.kind != Kind::Message ? 0 : c.buffer_full ? kPageEventCapacity : 1;
    EXPECT_EQ(rig.page->events.size(), kept) << "a full buffer drops the event";
  }
}

TEST(RetainedRequestWaitTest, AFailedReadingOrCheckInsideTheWaitEndsIt) {
  WorkRig unreadable;
  unreadable.clock->fail_from = 1;  // the send's reading passes, the wait's fails
  EXPECT_TRUE(is_retained_contract(fault_of(run(request_from_executor(unreadable.work, {})))));

  WorkRig refused;
  // The wait offers its reading to the executor, and a refusal there ends it with the executor's
  // own fault.
  refused.executor->check_fault = kOther;
  EXPECT_EQ(fault_of(run(request_from_executor(refused.work, {}))), kOther);
}

// ---- Completion wait ----------------------------------------------------------------------------------------

TEST(RetainedCompletionWaitTest, ADueTimeAlreadyPassedWaitsNoLongerThanNow) {
  WorkRig rig;
  // The due time lies 1'000 ms before the reading. Both are unsigned, so a plain 4'000 − 5'000
  // would wrap to an enormous wait; the wait has to end at the current instant instead.
  rig.clock->value = 5'000;
  EXPECT_EQ(fault_of(run(wait_executor_completion(rig.work, CompletionMode::Action, 4'000))),
            ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(rig.context->manual.now(), rig.start());

  WorkRig ready;
  ready.clock->value = 5'000;
  // A completion that is already there is still taken after the due time, because completions are
  // looked at before the deadline.
  ready.executor->actions.push_back(std::optional{record_of(1)});
  EXPECT_EQ(run(wait_executor_completion(ready.work, CompletionMode::Action, 4'000)), record_of(1));
}

TEST(RetainedCompletionWaitTest, DeadlinesByMode) {
  struct Case {
    CompletionMode mode;
    std::optional<std::uint64_t> due;
    ClockDuration page_deadline;
    ClockDuration ends_after;
  };
  // An action's time is its due time less the reading: 121'000 − 1'000 gives 120 s, which is past
  // the 90 s that limits a navigation. The last row shows that the page deadline still cuts an
  // action short, here at 30 s.
  const Case cases[] = {
      {CompletionMode::Navigation, std::nullopt, 10min, 90s},
      {CompletionMode::Navigation, std::nullopt, 20s, 20s},
      {CompletionMode::Action, 1'000 + 120'000, 10min, 120s},  // an action is bounded by its due time alone
      {CompletionMode::Action, 1'000 + 120'000, 30s, 30s},
  };
  for (const auto& c : cases) {
    WorkRig rig;
    rig.page->deadline = rig.start() + c.page_deadline;
    EXPECT_EQ(fault_of(run(wait_executor_completion(rig.work, c.mode, c.due))),
              ControllerFaultKind::of(FaultKind::Deadline));
    EXPECT_EQ(rig.context->manual.now() - rig.start(), c.ends_after);
  }
}

TEST(RetainedCompletionWaitTest, ADueTimeTheClockCannotHoldIsContract) {
  WorkRig rig;
  // With a reading of 0 the whole due value remains as the wait. About 4.6e18 fits a 64-bit count
  // of milliseconds, so it is the conversion to an instant that must be guarded against overflow.
  rig.clock->value = 0;
  EXPECT_TRUE(is_retained_contract(
      fault_of(run(wait_executor_completion(rig.work, CompletionMode::Action, std::uint64_t{1} << 62)))));
}

TEST(RetainedCompletionWaitTest, EachModeTakesOnlyItsOwnCompletions) {
  for (const auto mode : {CompletionMode::Action, CompletionMode::Navigation}) {
    WorkRig rig;
    auto& other = mode == CompletionMode::Action ? rig.executor->navigations : rig.executor->actions;
    auto& own = mode == CompletionMode::Action ? rig.executor->actions : rig.executor->navigations;
    other.push_back(std::optional{record_of(1)});
    // An action needs a due time, here 1 s past the reading of 1'000; a navigation is given none.
    const std::optional<std::uint64_t> due =
        mode == CompletionMode::Action ? std::optional<std::uint64_t>{2'000} : std::nullopt;
    EXPECT_EQ(fault_of(run(wait_executor_completion(rig.work, mode, due))),
              ControllerFaultKind::of(FaultKind::Deadline));
    // The first wait moved the manual clock but not the page reading, so the second one gets a
    // fresh deadline. It returns the record of its own kind while the other stays queued
    // throughout.
    own.push_back(std::optional{record_of(2)});
    EXPECT_EQ(run(wait_executor_completion(rig.work, mode, due)), record_of(2));
    EXPECT_EQ(other.size(), 1u);
  }
}

TEST(RetainedCompletionWaitTest, StopCauseAndMissingPartsEndTheWait) {
  WorkRig stopped;
  // Set apart from check_fault: this cause is found by the wait itself and ends it with the stored
  // fault.
  stopped.context->stop_cause = ControllerFaultKind::of(FaultKind::HumanTakeover);
  EXPECT_EQ(fault_of(run(wait_executor_completion(stopped.work, CompletionMode::Navigation, std::nullopt))),
            stopped.context->stop_cause);

  std::set<std::string> sites;
  const std::function<void(WorkRig&)> breaks[] = {
      [](WorkRig& rig) { rig.page->clock.reset(); },
      [](WorkRig& rig) { rig.page->executor.reset(); },
      [](WorkRig& rig) { rig.clock->fail_from = 0; },
      [](WorkRig& rig) { rig.clock->fail_from = 1; },
  };
  for (const auto& broken : breaks) {
    WorkRig rig;
    broken(rig);
    EXPECT_TRUE(is_retained_contract(fault_of(run(wait_executor_completion(rig.work, CompletionMode::Action, 9)))));
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), 4u);

  // The due time of 9 is long past and a completion is queued, yet the message decides the
  // outcome, as it does in the request wait.
  WorkRig event;
  event.executor->actions.push_back(std::optional{record_of(1)});
  event.context->events.push_back({WorkContextEvent::Kind::Message, {}});
  EXPECT_EQ(fault_of(run(wait_executor_completion(event.work, CompletionMode::Action, 9))),
            ControllerFaultKind::of(FaultKind::Mailbox));
}

// ---- Identity and resume ------------------------------------------------------------------------------------

struct RetainedRig {
  RetainedRig() {
    record.present = 1;
    record.work_identity = {Identity16{1}, Identity16{2}, Identity16{3}, Identity16{4}};
    record.identifier_at_retention = Identity16{10};
    // Differs on purpose from the 11 that the page carries now: a page still showing the
    // identifier from the time of retention is refused.
    record.address = "https://shop.example/cart";
    record.second_text = "https://shop.example/cart";
    record.match_mode = 2;
    record.page_flag = 1;
    record.page_value = 77;
    record.clock = clock;
    record.cancellation = token;
    record.grants.identity = Identity16{20};
    record.grants.lower_clock = 500;
    record.grants.upper_clock = 5'000;
    record.grants.admitted = {GrantKey{1, 1}, GrantKey{2, 8}};
    // Having an entry is not the same as being admitted: {3, 1} has a limit here but is missing
    // from the admitted list, which the refusal rows rely on.
    record.grants.entries = {{GrantKey{1, 1}, 9'000}, {GrantKey{2, 8}, 3'000}, {GrantKey{3, 1}, 9'000}};
    record.grants.work_key = GrantKey{2, 8};
    record.deadline = services.manual.now() + 10min;
    clock->value = 1'000;

    auto& page = executor.page;
    page.work_identity = record.work_identity;
    page.current_identifier = Identity16{11};
    page.second_identifier = Identity16{11};
    page.page_identity = Identity16{20};
    page.identifier_pair = GrantKey{2, 8};
    page.address = record.address;
    page.second_text = record.second_text;
    page.match_mode = record.match_mode;
    page.page_flag = record.page_flag;
    page.page_value = record.page_value;
    page.due_clock = 2'000;
    page.seed_marker = 4;
    page.linked_address = "https://shop.example/cart";
  }

  class Token final : public RunCancellationToken {
   public:
    State state() const override { return value; }
    State value = State::Live;
  };
  struct Rebuilt final : ResumableWork {};
  class Services final : public RetainedResumeServices {
   public:
    Clock& clock() override { return manual; }
    std::string web_origin_root(std::string_view address) override {
      const auto slash = address.find('/', address.find("//") + 2);
      return std::string(address.substr(0, slash)) + "/";
    }
    bool urls_match_by_rule(std::uint8_t, std::string_view expected, std::string_view landed) override {
      // Ignores the rule number and compares plainly, so the linked address passes exactly when it
      // equals the expected text.
      return expected == landed;
    }
    ControllerResult<StepSeed> rebuild_step_seed(const RetainedWorkRecord&) override { return seed; }
    ControllerResult<ResumableWorkPayload> rebuild_work(const RetainedWorkRecord&, const RetainedWindow& w) override {
      // Filled when the rebuild is reached, which lets the tests tell a refusal before that point
      // from one after it.
      window = w;
      return std::make_unique<Rebuilt>();
    }
    platform::ManualClock manual;
    ControllerResult<StepSeed> seed = StepSeed{4};
    std::optional<RetainedWindow> window;
  };

  std::shared_ptr<FakePageClock> clock = std::make_shared<FakePageClock>();
  std::shared_ptr<Token> token = std::make_shared<Token>();
  FakeExecutor executor;
  Services services;
  RetainedWorkRecord record;
};

TEST(RetainedIdentityTest, TheRecordMustBePresentAndBelongToThePageItWasKeptFor) {
  struct Case {
    const char* name;
    std::function<void(RetainedRig&)> change;
    bool passes;
  };
  // The present flag must be 1, not merely non-zero, as the row with 2 shows. The four work
  // identity rows alter one byte each at different positions, so a comparison that skipped a part
  // or stopped early would let one through.
  const Case cases[] = {
      {"unchanged", [](RetainedRig&) {}, true},
      {"not present", [](RetainedRig& rig) { rig.record.present = 2; }, false},
      {"same identifier as at retention",
       [](RetainedRig& rig) {
         // Both identifiers are changed together, so they still equal each other and the row fails
         // for matching the retained one alone.
         rig.executor.page.current_identifier = rig.record.identifier_at_retention;
         rig.executor.page.second_identifier = rig.record.identifier_at_retention;
       },
       false},
      {"second identifier differs", [](RetainedRig& rig) { rig.executor.page.second_identifier = Identity16{12}; },
       false},
      {"work identity 0", [](RetainedRig& rig) { rig.executor.page.work_identity[0][15] = 1; }, false},
      {"work identity 1", [](RetainedRig& rig) { rig.executor.page.work_identity[1][0] = 9; }, false},
      {"work identity 2", [](RetainedRig& rig) { rig.executor.page.work_identity[2][7] = 9; }, false},
      {"work identity 3", [](RetainedRig& rig) { rig.executor.page.work_identity[3][3] = 9; }, false},
  };
  std::set<std::string> sites;
  for (const auto& c : cases) {
    RetainedRig rig;
    c.change(rig);
    const auto fault = check_retained_identity(rig.record, rig.executor);
    if (c.passes) {
      EXPECT_EQ(fault, std::nullopt) << c.name;
    } else {
      EXPECT_TRUE(is_retained_contract(fault)) << c.name;
      sites.insert(read_fault_site());
    }
  }
  EXPECT_EQ(sites.size(), 2u) << "the present flag and the page identity are checked apart";
}

TEST(RetainedWindowTest, CandidatesAreRefusedForTheirFirstReason) {
  RetainedRig rig;
  const auto& table = rig.record.grants;
  struct Case {
    RetainedPageCandidate candidate;
    std::optional<WindowRefusal> refusal;
  };
  // The window excludes its lower limit and includes its upper one: 501 and 5'000 pass, 500 and
  // 5'001 do not. The last row is wrong in identity, key and clock at once and answers
  // KeyMismatch, so identity is tested first.
  const Case cases[] = {
      {{Identity16{20}, GrantKey{2, 8}, 501}, std::nullopt},
      {{Identity16{20}, GrantKey{1, 1}, 5'000}, std::nullopt},                // the upper limit is inside
      {{Identity16{20}, GrantKey{2, 8}, 500}, WindowRefusal::OutsideWindow},  // the lower limit is outside
      {{Identity16{20}, GrantKey{2, 8}, 5'001}, WindowRefusal::OutsideWindow},
      {{Identity16{20}, GrantKey{3, 1}, 1'000}, WindowRefusal::NotAdmitted},
      {{Identity16{21}, GrantKey{3, 1}, 0}, WindowRefusal::KeyMismatch},
  };
  for (const auto& c : cases) {
    const auto window = find_retained_window(c.candidate, table);
    if (!c.refusal) {
      ASSERT_TRUE(window);
      EXPECT_EQ(window->candidate.clock, c.candidate.clock);
      EXPECT_EQ(window->lower_clock, 500u);
      EXPECT_EQ(window->upper_clock, 5'000u);
    } else {
      ASSERT_FALSE(window);
      EXPECT_EQ(window.error(), *c.refusal);
    }
  }
}

TEST(RetainedResumeTest, APageInItsWindowResumesAndTheDeadlineOnlyMovesEarlier) {
  RetainedRig rig;
  const auto now = rig.services.manual.now();
  auto resumed = resume_retained_work(rig.record, rig.executor, rig.services);
  ASSERT_TRUE(resumed) << fault_text(resumed.error());
  EXPECT_TRUE(resumed->work);
  // The remaining page time, 2'000 − 1'000 ms, is carried over to the manual clock and replaces
  // the record's ten minutes because it is earlier.
  EXPECT_EQ(resumed->deadline, now + 1'000ms) << "due D − R = 1,000 ms from now";
  EXPECT_EQ(rig.executor.checked, std::vector<std::uint64_t>{1'000});
  ASSERT_TRUE(rig.services.window);
  EXPECT_EQ(rig.services.window->candidate.clock, 1'000u);

  RetainedRig one_ahead;
  // One millisecond ahead is the smallest lead that resumes, since a due time equal to the reading
  // is refused.
  one_ahead.executor.page.due_clock = 1'001;
  ASSERT_TRUE(resume_retained_work(one_ahead.record, one_ahead.executor, one_ahead.services));
  EXPECT_EQ(one_ahead.record.deadline, one_ahead.services.manual.now() + 1ms);

  RetainedRig sooner;
  // Ten milliseconds is sooner than the 1'000 ms the page allows, so the record's own deadline
  // stands.
  sooner.record.deadline = sooner.services.manual.now() + 10ms;
  ASSERT_TRUE(resume_retained_work(sooner.record, sooner.executor, sooner.services));
  EXPECT_EQ(sooner.record.deadline, sooner.services.manual.now() + 10ms);
}

TEST(RetainedResumeTest, EveryMismatchIsContractAtItsSite) {
  using State = RunCancellationToken::State;
  struct Case {
    const char* name;
    std::function<void(RetainedRig&)> change;
    bool passes;
  };
  // The due time must be above the reading and at most the limit of the entry for the work key, so
  // 3'000 passes and 3'001 fails although the window reaches 5'000. In the last row the due time
  // is fine and the reading of 500 fails on the window's excluded lower limit.
  const Case cases[] = {
      {"due equals the reading", [](RetainedRig& rig) { rig.executor.page.due_clock = 1'000; }, false},
      {"due above the grant's limit", [](RetainedRig& rig) { rig.executor.page.due_clock = 3'001; }, false},
      {"due at the grant's limit", [](RetainedRig& rig) { rig.executor.page.due_clock = 3'000; }, true},
      {"unreadable clock", [](RetainedRig& rig) { rig.clock->fail_from = 0; }, false},
      {"other address, mode 2", [](RetainedRig& rig) { rig.executor.page.address = "https://shop.example/"; }, false},
      {"site root, mode 5",
       [](RetainedRig& rig) {
         // Set on both sides, so the comparison of modes still holds. Mode 5 accepts the site root
         // of the retained address, the same page address that the mode 2 row above refuses.
         rig.record.match_mode = rig.executor.page.match_mode = 5;
         rig.executor.page.address = "https://shop.example/";
       },
       true},
      {"other address, mode 5",
       [](RetainedRig& rig) {
         // The same site but neither the retained address nor its root, which shows that mode 5
         // does not accept just any page there.
         rig.record.match_mode = rig.executor.page.match_mode = 5;
         rig.executor.page.address = "https://shop.example/elsewhere";
       },
       false},
      {"other value", [](RetainedRig& rig) { rig.executor.page.page_value = 78; }, false},
      {"other flag", [](RetainedRig& rig) { rig.executor.page.page_flag = 0; }, false},
      {"other second text", [](RetainedRig& rig) { rig.executor.page.second_text = "x"; }, false},
      {"linked address not matching", [](RetainedRig& rig) { rig.executor.page.linked_address = "https://b/"; }, false},
      {"seed marker differs", [](RetainedRig& rig) { rig.executor.page.seed_marker = 5; }, false},
      {"grant key not in the table",
       [](RetainedRig& rig) {
         // No entry has this key, so there is no limit to hold the due time against, and the
         // resume is refused rather than left unbounded.
         rig.record.grants.work_key = GrantKey{2, 9};
       },
       false},
      {"broken token", [](RetainedRig& rig) { rig.token->value = State::Broken; }, false},
      {"no token", [](RetainedRig& rig) { rig.record.cancellation.reset(); }, false},
      {"cancelled token", [](RetainedRig& rig) { rig.token->value = State::Cancelled; }, false},
      {"cancelling token", [](RetainedRig& rig) { rig.token->value = State::Cancelling; }, false},
      {"page identity outside the table", [](RetainedRig& rig) { rig.executor.page.page_identity = Identity16{1}; },
       false},
      {"pair not admitted",
       [](RetainedRig& rig) {
         // This pair has an entry in the table but is not admitted, so the window search turns it
         // down.
         rig.executor.page.identifier_pair = GrantKey{3, 1};
       },
       false},
      {"reading at the window's lower limit", [](RetainedRig& rig) { rig.clock->value = 500; }, false},
  };
  std::set<std::string> sites;
  for (const auto& c : cases) {
    RetainedRig rig;
    c.change(rig);
    const auto resumed = resume_retained_work(rig.record, rig.executor, rig.services);
    if (c.passes) {
      EXPECT_TRUE(resumed) << c.name;
    } else {
      EXPECT_TRUE(is_retained_contract(fault_of(resumed))) << c.name;
      sites.insert(read_fault_site());
      EXPECT_FALSE(rig.services.window) << c.name << ": nothing rebuilt";
    }
  }
  // A lower bound, as several rows break the same comparison and share its site.
  EXPECT_GE(sites.size(), 8u);

  RetainedRig refused;
  refused.executor.check_fault = kOther;
  EXPECT_EQ(fault_of(resume_retained_work(refused.record, refused.executor, refused.services)), kOther);
  RetainedRig seedless;
  // Faults from the executor and from rebuilding the seed pass through unchanged, unlike the
  // mismatches above.
  seedless.services.seed = std::unexpected(kOther);
  EXPECT_EQ(fault_of(resume_retained_work(seedless.record, seedless.executor, seedless.services)), kOther);
}

// ---- Settle -------------------------------------------------------------------------------------------------

struct Payload final : ResumableWork {
  explicit Payload(int tag) : tag(tag) {}
  int tag;
};

class FakeContinuation final : public WorkContinuation {
 public:
  Check check_work_continuation(ResumableWorkPayload work, const StepRecord& record) override {
    checked.push_back(record);
    // The work travels back inside the answer, because the check took ownership of it. Without
    // that, a refused work would be gone.
    return Check{goes_on, refusal, std::move(work)};
  }
  asio::awaitable<std::optional<ControllerFaultKind>> run_work_continuation(
      ResumableWorkPayload work, StepRecord record, std::optional<Clock::time_point> deadline) override {
    ran_tag = static_cast<Payload&>(*work).tag;
    ran_record = record;
    ran_deadline = deadline;
    co_return run_fault;
  }
  bool goes_on = true;
  std::optional<ControllerFaultKind> refusal, run_fault;
  std::vector<StepRecord> checked;
  std::optional<int> ran_tag;
  std::optional<StepRecord> ran_record;
  // The outer optional tells whether the work ran, the inner one whether it ran with a deadline.
  std::optional<std::optional<Clock::time_point>> ran_deadline;
};

struct SettleRig : WorkRig {
  // Starts from a work that settles at once: its page part is terminal, its main state is not, and
  // a report is waiting.
  SettleRig() {
    work.page_part_state = kTerminalState;
    work.payload = std::make_unique<Payload>(3);
    work.continuation = continuation;
    executor->reports.push_back(std::optional{record_of(8)});
  }
  std::shared_ptr<FakeContinuation> continuation = std::make_shared<FakeContinuation>();
};

TEST(RetainedSettleTest, RefusedWorksAreContractAtSitesOfTheirOwn) {
  struct Case {
    const char* name;
    std::function<void(SettleRig&)> change;
    bool stop;
  };
  const Case cases[] = {
      {"terminal work", [](SettleRig& rig) { rig.work.main_state = kTerminalState; }, false},
      {"page part not terminal", [](SettleRig& rig) { rig.work.page_part_state = 1; }, false},
      {"executor mode not 2", [](SettleRig& rig) { rig.work.executor_mode = 1; }, false},
      {"stop without a stored fault", [](SettleRig&) {}, true},
      {"pending record of another kind",
       [](SettleRig& rig) {
         rig.work.pending_step = StepRecord{StepRecord::Kind::Step, 0, std::nullopt};
       },
       false},
      {"initial record with a counter",
       [](SettleRig& rig) {
         rig.work.pending_step = StepRecord{StepRecord::Kind::Start, 2, std::nullopt};
       },
       false},
      {"no page clock", [](SettleRig& rig) { rig.page->clock.reset(); }, false},
      {"no executor", [](SettleRig& rig) { rig.page->executor.reset(); }, false},
      {"unreadable clock", [](SettleRig& rig) { rig.clock->fail_from = 0; }, false},
      {"no payload", [](SettleRig& rig) { rig.work.payload.reset(); }, false},
      {"refused without a fault", [](SettleRig& rig) { rig.continuation->goes_on = false; }, false},
  };
  std::set<std::string> sites;
  for (const auto& c : cases) {
    SettleRig rig;
    c.change(rig);
    // One row passes a stop instant. Its work has no stored fault to say why it stopped, and that
    // is what gets it refused.
    const auto stop = c.stop ? std::optional{rig.start() + 1s} : std::nullopt;
    EXPECT_TRUE(is_retained_contract(run(settle_retained_work(rig.work, stop)))) << c.name;
    sites.insert(read_fault_site());
    EXPECT_FALSE(rig.continuation->ran_tag) << c.name;
  }
  // Eleven rows give nine sites, so two of them land on a site that another row has already
  // recorded.
  EXPECT_EQ(sites.size(), 9u) << "the page part and the executor mode share their check";
}

TEST(RetainedSettleTest, AReportIsParkedAndTheWorkContinuesWithItsRecordAndDeadline) {
  SettleRig rig;
  rig.work.pending_step = StepRecord{StepRecord::Kind::Start, 0, std::nullopt};
  rig.context->on_wait.push_back([&] { EXPECT_EQ(rig.context->closes, 1) << "closed before the wait"; });
  // Placed ahead of the queued report so that the first take finds nothing and the settle really
  // waits. Otherwise the on_wait expectation about closing would not be run.
  rig.executor->reports.push_front(std::optional<ExecutorRecord>{});  // nothing at first
  EXPECT_EQ(run(settle_retained_work(rig.work, std::nullopt)), std::nullopt);
  ASSERT_TRUE(rig.page->parked);
  EXPECT_EQ(rig.page->parked->record, record_of(8));
  EXPECT_EQ(rig.continuation->ran_tag, 3);
  EXPECT_EQ(rig.continuation->ran_record, (StepRecord{StepRecord::Kind::Start, 0, std::nullopt}));
  EXPECT_EQ(rig.continuation->ran_deadline, std::optional{rig.page->deadline});
  // The pending record is handed to the run and cleared, so it cannot be used a second time.
  EXPECT_FALSE(rig.work.pending_step);

  SettleRig hinted;
  hinted.work.pending_step = StepRecord{StepRecord::Kind::Step, 4, std::nullopt};
  // With the hint set, a Step record is accepted and the work runs unbounded, where the Start
  // record above got the page deadline. The fault of the run becomes the answer of the settle.
  hinted.work.pending_hint = true;
  hinted.continuation->run_fault = kOther;
  EXPECT_EQ(run(settle_retained_work(hinted.work, std::nullopt)), kOther);
  // in_place makes an outer optional that is filled with an empty inner one. Writing std::nullopt
  // there would mean that the work had not run.
  EXPECT_EQ(hinted.continuation->ran_deadline, (std::optional<std::optional<Clock::time_point>>{std::in_place}))
      << "ran without a deadline";
}

TEST(RetainedSettleTest, AStoppedWorkContinuesAsStoppedUntilItsStopInstant) {
  SettleRig rig;
  rig.work.stored_fault = ControllerFaultKind::of(FaultKind::Cancelled);
  const auto stop = rig.start() + 2s;
  EXPECT_EQ(run(settle_retained_work(rig.work, stop)), std::nullopt);
  EXPECT_EQ(rig.continuation->ran_record, (StepRecord{StepRecord::Kind::Stopped, 0, rig.work.stored_fault}));
  // The stop instant takes the place of the page deadline, and the stored fault travels in the
  // Stopped record so the continuation knows the cause.
  EXPECT_EQ(rig.continuation->ran_deadline, std::optional{std::optional{stop}});
  EXPECT_EQ(rig.context->checks, 0) << "a stopped work is not checked again";

  SettleRig late;
  late.work.stored_fault = ControllerFaultKind::of(FaultKind::Cancelled);
  // With no report to take, the wait runs out after 2 s, far ahead of the page's ten minutes.
  late.executor->reports.clear();
  EXPECT_EQ(run(settle_retained_work(late.work, late.start() + 2s)), ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(late.context->manual.now(), late.start() + 2s) << "the stop instant is the deadline";
}

TEST(RetainedSettleTest, WaitsAndRefusalsEndTheSettle) {
  SettleRig parked;
  parked.page->parked = ParkedCompletion{1, record_of(2)};
  // Without reports a wait could end just by its deadline, so success here shows that the parked
  // completion was used, and it stays parked unchanged.
  parked.executor->reports.clear();
  EXPECT_EQ(run(settle_retained_work(parked.work, std::nullopt)), std::nullopt);
  EXPECT_EQ(parked.page->parked->record, record_of(2));
  EXPECT_TRUE(parked.context->wait_deadlines.empty()) << "a parked completion skips the wait";

  SettleRig timed_out;
  timed_out.executor->reports.clear();
  EXPECT_EQ(run(settle_retained_work(timed_out.work, std::nullopt)), ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(timed_out.context->manual.now(), timed_out.page->deadline);

  SettleRig failing;
  // A fault given in place of a report ends the settle with that fault.
  failing.executor->reports = {std::unexpected(kOther)};
  EXPECT_EQ(run(settle_retained_work(failing.work, std::nullopt)), kOther);

  SettleRig closing;
  closing.context->close_fault = ControllerFaultKind::of(FaultKind::Context);
  EXPECT_EQ(run(settle_retained_work(closing.work, std::nullopt)), closing.context->close_fault);

  SettleRig checked;
  // The check comes before the close, so a cancelled work leaves its context open.
  checked.context->check_fault = ControllerFaultKind::of(FaultKind::Cancelled);
  EXPECT_EQ(run(settle_retained_work(checked.work, std::nullopt)), checked.context->check_fault);
  EXPECT_EQ(checked.context->closes, 0);

  SettleRig refused;
  // This refusal carries a fault, which is returned as it is; one without a fault is a Contract,
  // as in the table above.
  refused.continuation->goes_on = false;
  refused.continuation->refusal = kOther;
  EXPECT_EQ(run(settle_retained_work(refused.work, std::nullopt)), kOther);
  ASSERT_TRUE(refused.work.payload) << "the work is put back";
  EXPECT_EQ(static_cast<Payload&>(*refused.work.payload).tag, 3);
}

}  // namespace
}  // namespace nomvel::agent_controller
