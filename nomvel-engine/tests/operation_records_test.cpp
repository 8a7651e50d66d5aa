#include "nomvel/engine/operation_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "ui_thread.hpp"

namespace operation_records_test {

using namespace nomvel::engine;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
void poison(nomvel::base::PoisonableLock<T>& lock) {
  try {
    (void)lock.with([](T&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

// An operation on a live page with an owner waiter and a usable agent-context port.
struct Fixture {
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedAgentPort port = make_agent_port([this](std::string_view text) { reports.emplace_back(text); });
  std::vector<std::string> reports;
  int owner_wakes = 0;
  SharedOperation operation = std::make_shared<EngineOperation>();

  Fixture() {
    operation->page = page;
    operation->port = port;
    operation->owner_waiter = std::make_shared<OwnerWaiter>();
    operation->owner_waiter->cell.waker = [this] { ++owner_wakes; };
  }
  void set(void (*change)(OperationState&)) { ASSERT_TRUE(operation->state.with(change).has_value()); }
  OperationState read() {
    return operation->state.recover([](OperationState& s, bool) { return s; });
  }
  PortAdmission admit() {
    auto admitted = admit_agent_operation(make_agent_port_handle(port));
    return std::get<PortAdmission>(admitted);
  }
  std::uint64_t in_flight() {
    return port->state.recover([](AgentPortState& s, bool) { return s.in_flight; });
  }
};

StepEntry step_entry(std::uint8_t kind, std::uint64_t items = 0, std::optional<std::uint64_t> deadline = std::nullopt,
                     std::optional<NavigationWait> navigation = std::nullopt) {
  StepEntry entry;
  entry.kind = kind;
  entry.items = items;
  entry.deadline = deadline;
  entry.navigation = std::move(navigation);
  return entry;
}

// ---- Transition table -------------------------------------------------------------------------------------------

enum Marks : std::uint16_t {
  kConfirm = 1,
  kNotFresh = 2,
  kHeld = 4,
  kAwait5 = 8,
  kAwait6 = 16,
  kFullCount = 32,
  kFailed = 64,
  kSecondWait = 128,
  kClockInvalid = 256,
};
enum StepDeadline : std::uint8_t { kNoDeadline, kAhead, kPassed };

struct TransitionCase {
  std::uint8_t kind;
  std::uint8_t signal;
  std::uint8_t state;
  std::uint16_t marks;
  StepDeadline deadline;
  std::uint8_t want_state;
  bool want_failed;
};

constexpr TransitionCase kTransitions[] = {
    // Kind 0: a confirmation.
    {0, 2, 2, kConfirm, kNoDeadline, 1, false},
    {0, 2, 1, kConfirm, kNoDeadline, 1, false},
    {0, 2, 2, 0, kNoDeadline, 11, true},
    {0, 3, 2, kConfirm, kNoDeadline, 11, true},
    // Kind 1: the first signal of a fresh operation; a second one finds it no longer fresh.
    {1, 3, 0, 0, kNoDeadline, 1, false},
    {1, 3, 0, kNotFresh, kNoDeadline, 11, true},
    // Kind 2: the navigation started before the step's deadline, late, or without one.
    {2, 4, 3, 0, kAhead, 4, false},
    {2, 4, 3, 0, kPassed, 5, false},
    {2, 4, 3, 0, kNoDeadline, 5, false},
    {2, 4, 3, kClockInvalid, kAhead, 5, false},
    {2, 4, 1, 0, kAhead, 11, true},
    // Kind 3: the second navigation lands.
    {3, 0, 5, 0, kNoDeadline, 1, false},
    {3, 1, 5, 0, kNoDeadline, 1, false},
    {3, 0, 5, kHeld, kNoDeadline, 11, true},
    {3, 0, 4, 0, kNoDeadline, 11, true},
    // Kind 4: the finishing signal needs every mark clear.
    {4, 6, 9, kNotFresh, kNoDeadline, 10, false},
    {4, 6, 1, kNotFresh, kNoDeadline, 10, false},
    {4, 6, 9, 0, kNoDeadline, 9, true},
    {4, 6, 9, kNotFresh | kSecondWait, kNoDeadline, 9, true},
    {4, 6, 11, kNotFresh | kFailed, kNoDeadline, 11, true},
    // Kind 5 and kind 6.
    {5, 8, 6, kAwait5, kNoDeadline, 7, false},
    {5, 8, 6, kAwait6, kNoDeadline, 11, true},
    {6, 9, 8, kAwait6, kNoDeadline, 1, false},
    {6, 9, 8, kAwait6 | kFullCount, kNoDeadline, 11, true},
    {6, 9, 1, kAwait6, kNoDeadline, 11, true},
    {6, 9, 8, kAwait6 | kFailed, kNoDeadline, 11, true},
    // Signal 7 fails from any state, never writing 11 over 9 or 10.
    {0, 7, 0, 0, kNoDeadline, 11, true},
    {2, 7, 3, 0, kAhead, 11, true},
    {3, 7, 5, 0, kNoDeadline, 11, true},
    {5, 7, 6, kAwait5, kNoDeadline, 11, true},
    {6, 7, 8, kAwait6, kNoDeadline, 11, true},
    {4, 7, 9, kNotFresh, kNoDeadline, 9, true},
    {0, 7, 10, 0, kNoDeadline, 10, true},
    {6, 9, 9, kAwait6, kNoDeadline, 9, true},
};

TEST(OperationTransitionTable, EveryCaseMovesTheStateAsTheTableSays) {
  constexpr std::uint64_t kNow = 5'000;
  for (const TransitionCase& c : kTransitions) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " signal " << int(c.signal) << " state "
                                    << int(c.state) << " marks " << c.marks);
    OperationState s;
    s.state = c.state;
    s.confirm_pending = (c.marks & kConfirm) != 0;
    s.fresh = (c.marks & kNotFresh) == 0;
    s.held_input = (c.marks & kHeld) ? 1 : 0;
    s.awaited_step = (c.marks & kAwait5) ? 5 : (c.marks & kAwait6) ? 6 : kNoAwaitedStep;
    s.step_count = (c.marks & kFullCount) ? kMax : 4;
    s.failed = (c.marks & kFailed) != 0;
    s.deadline = 9'000;
    if (c.marks & kSecondWait) s.second_wait = NavigationWait{};
    if (c.state == 3 || c.state == 5) s.navigation_wait = NavigationWait{};
    const std::optional<std::uint64_t> deadline =
        c.deadline == kAhead    ? std::optional<std::uint64_t>(kNow + 1)
        : c.deadline == kPassed ? std::optional<std::uint64_t>(kNow)
                                : std::nullopt;
    const EngineClockReading now{(c.marks & kClockInvalid) == 0, kNow};

    apply_operation_transition(s, c.kind, c.signal, deadline, now);

    EXPECT_EQ(s.state, c.want_state);
    EXPECT_EQ(s.failed, c.want_failed);
    if (c.want_state == 1 && c.kind == 6) {
      EXPECT_EQ(s.step_count, 5u);
      EXPECT_FALSE(s.deadline);
    }
    if (c.want_state == 1 && c.kind == 3) {
      EXPECT_FALSE(s.navigation_wait);
    }
    if (c.want_state == 10) {
      EXPECT_FALSE(s.navigation_wait);
    }
  }
}

TEST(OperationTransitionTable, TwoRepeatStepsInARowCountOnceAndFailTheSecond) {
  Fixture f;
  f.set([](OperationState& s) {
    s.state = kOperationReady;
    s.fresh = false;
  });
  ASSERT_TRUE(*f.operation->state.with([](OperationState& s) {
    return enter_operation_step(s, step_entry(6), 0);
  }));
  std::vector<StepAnswer> answers;
  PendingStep first(f.operation, 6);
  PendingStep second(f.operation, 6);
  for (PendingStep* step : {&first, &second}) {
    step->reply = [&](StepAnswer a) { answers.push_back(std::move(a)); };
    step->admission = f.admit();
  }

  advance_operation_on_native_event(first, 9, std::nullopt);
  OperationState after_first = f.read();
  EXPECT_EQ(after_first.state, kOperationReady);
  EXPECT_EQ(after_first.step_count, 2u);
  EXPECT_FALSE(after_first.failed);
  EXPECT_EQ(after_first.awaited_step, kNoAwaitedStep);

  advance_operation_on_native_event(second, 9, std::nullopt);
  EXPECT_EQ(f.read().state, kOperationFailed);
  EXPECT_EQ(f.read().step_count, 2u);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(f.owner_wakes, 1);
  EXPECT_EQ(f.in_flight(), 0u);
  EXPECT_TRUE(f.reports.empty());
}

TEST(OperationTransitionTable, StepEntriesMoveIntoTheirWaitingStates) {
  Fixture f;
  NavigationWait wait;
  wait.handle = std::make_shared<const int>(1);
  OperationState s;
  s.state = kOperationReady;
  EXPECT_FALSE(enter_operation_step(s, step_entry(0, 13, 100), 0));
  EXPECT_FALSE(enter_operation_step(s, step_entry(0, 1, 8'001), 0));
  EXPECT_TRUE(enter_operation_step(s, step_entry(0, 12, 8'000), 0));
  EXPECT_EQ(s.state, kOperationConfirming);
  EXPECT_TRUE(s.confirm_pending);
  EXPECT_FALSE(enter_operation_step(s, step_entry(2, 0, std::nullopt, wait), 0));

  OperationState n;
  n.state = kOperationReady;
  EXPECT_TRUE(enter_operation_step(n, step_entry(2, 0, std::nullopt, wait), 0));
  EXPECT_EQ(n.state, kOperationNavigationRequested);
  EXPECT_EQ(n.navigation_wait, wait);
  EXPECT_TRUE(enter_operation_step(n, step_entry(4), 0));
  EXPECT_EQ(n.state, kOperationFinishedByStep);
  EXPECT_FALSE(enter_operation_step(n, step_entry(4), 0));
}

// ---- Marks and closing ----------------------------------------------------------------------------------------------

TEST(OperationMarks, ClosingAFinishedOperationKeepsItsStateAndWakesEveryone) {
  for (std::uint8_t final_state : {kOperationFinishedByStep, kOperationFinishedBySignal}) {
    Fixture f;
    ASSERT_TRUE(f.operation->state.with([&](OperationState& s) { s.state = final_state; }));
    auto alive = std::make_shared<OperationWaitCell>();
    int woken = 0;
    alive->waker = [&] { ++woken; };
    auto gone = std::make_shared<OperationWaitCell>();
    f.operation->registered_wakers = {alive, gone};
    gone.reset();
    int cancels = 0;
    f.operation->cancel_linked_context = [&] { ++cancels; };

    mark_operation_closing(*f.operation);
    mark_operation_closing(*f.operation);

    EXPECT_EQ(cancels, 1) << "the linked agent context is cancelled once";

    EXPECT_EQ(f.read().state, final_state);
    EXPECT_TRUE(f.read().failed);
    EXPECT_EQ(f.operation->owner_waiter->state.load(), kWaiterSignalled);
    EXPECT_EQ(f.owner_wakes, 1) << "only the first signal wakes the owner";
    EXPECT_EQ(alive->finished.load(), 1);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(f.operation->registered_wakers.empty());
  }
}

TEST(OperationMarks, SignallingAFinishedWaiterKeepsItFinished) {
  OwnerWaiter waiter;
  waiter.state = kWaiterFinished;
  signal_owner_waiter(waiter);
  EXPECT_EQ(waiter.state.load(), kWaiterFinished);
  EXPECT_TRUE(waiter.cell.signalled) << "no waker stored: the cell remembers the signal";
}

TEST(OperationMarks, DroppingAnUnresolvedStepFailsTheOperationAndAnswersSignalSeven) {
  Fixture f;
  f.set([](OperationState& s) { s.state = kOperationNavigationRequested; });
  std::optional<StepAnswer> answer;
  {
    PendingStep step(f.operation, 2);
    step.reply = [&](StepAnswer a) { answer = std::move(a); };
    step.admission = f.admit();
    ASSERT_EQ(f.in_flight(), 1u);
  }
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<StepOutcome>(*answer));
  EXPECT_EQ(std::get<StepOutcome>(*answer).signal, kSignalMismatch);
  EXPECT_EQ(f.read().state, kOperationFailed);
  EXPECT_GE(f.owner_wakes, 1);
  EXPECT_EQ(f.in_flight(), 0u);
  EXPECT_TRUE(f.reports.empty());
}

TEST(OperationMarks, DroppingAStepAlreadyTakenLeavesTheOperationAlone) {
  Fixture f;
  f.set([](OperationState& s) { s.state = kOperationNavigationRequested; });
  const int wakes = f.owner_wakes;
  std::optional<StepAnswer> answer;
  {
    PendingStep step(f.operation, 2);
    step.reply = [&](StepAnswer a) { answer = std::move(a); };
    step.taken = true;
  }
  EXPECT_FALSE(answer);
  EXPECT_EQ(f.read().state, kOperationNavigationRequested);
  EXPECT_EQ(f.owner_wakes, wakes);
}

TEST(OperationMarks, AResolvedStepReleasesItsAdmissionOnceAndHandsOverThePayload) {
  Fixture f;
  f.set([](OperationState& s) { s.state = kOperationNavigationRequested; });
  std::vector<StepAnswer> answers;
  PendingStep step(f.operation, 2);
  step.deadline = kMax;
  step.reply = [&](StepAnswer a) { answers.push_back(std::move(a)); };
  step.admission = f.admit();
  advance_operation_on_native_event(step, 4, std::string("started"));
  advance_operation_on_native_event(step, 7, std::string("ignored"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<std::string>(answers[0]), "started");
  EXPECT_EQ(f.read().state, kOperationNavigationStarted);
  EXPECT_EQ(f.in_flight(), 0u);
  EXPECT_TRUE(f.reports.empty());
  // Releasing the same admission again is an invariant failure of its port.
  release_port_admission(step.admission);
  EXPECT_EQ(f.reports, std::vector<std::string>{std::string(kAgentPortAdmissionFailure)});
}

TEST(OperationMarks, InputMarksFailOnMismatchButKeepTheirEffects) {
  const OperationInput input{.kind = 0, .x = 4, .y = 5, .count = 7};
  Fixture f;
  f.set([](OperationState& s) {
    s.state = kOperationReady;
    s.pending_input = OperationInput{.kind = 0, .x = 4, .y = 5, .count = 7};
  });
  EXPECT_FALSE(finish_pending_input(*f.operation, input, true));
  OperationState s = f.read();
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.state, kOperationReady) << "a failed mark leaves the state";
  EXPECT_FALSE(s.pending_input);
  EXPECT_EQ(s.step_count, 7u);
  EXPECT_EQ(f.owner_wakes, 1);

  Fixture g;
  g.set([](OperationState& s) { s.pending_input = OperationInput{.kind = 1}; });
  EXPECT_TRUE(mark_input_dispatched(*g.operation, OperationInput{.kind = 1}));
  EXPECT_FALSE(mark_input_dispatched(*g.operation, OperationInput{.kind = 1})) << "already dispatched";
  EXPECT_FALSE(take_scheduled_wake(*g.operation));

  Fixture h;
  h.set([](OperationState& s) { s.held_input = 1; });
  EXPECT_TRUE(open_input_phase(*h.operation));
  EXPECT_TRUE(close_held_input(*h.operation));
  EXPECT_FALSE(close_held_input(*h.operation));
  EXPECT_EQ(h.read().held_input, 0u);
  EXPECT_EQ(h.owner_wakes, 1);
}

TEST(OperationMarks, AbandoningAStepWithdrawsOnlyItsOwnNavigationWait) {
  NavigationWait wait;
  wait.handle = std::make_shared<const int>(2);
  Fixture f;
  f.set([](OperationState& s) { s.state = kOperationNavigationRequested; });
  ASSERT_TRUE(f.operation->state.with([&](OperationState& s) { s.navigation_wait = wait; }));
  PendingStep mine(f.operation, 2);
  mine.navigation = wait;
  mine.taken = true;
  abandon_operation_step(*f.operation, mine);
  EXPECT_EQ(f.read().state, kOperationReady);
  EXPECT_FALSE(f.read().failed);
  EXPECT_FALSE(f.read().navigation_wait);

  // Any other abandoned step fails the operation, even one finished by admission.
  f.set([](OperationState& s) { s.state = kOperationFinishedByStep; s.awaited_step = 5; });
  PendingStep other(f.operation, 5);
  other.taken = true;
  abandon_operation_step(*f.operation, other);
  EXPECT_EQ(f.read().state, kOperationFailed);
  EXPECT_EQ(f.read().awaited_step, kNoAwaitedStep);
}

TEST(OperationMarks, AnInputStepCompletesInOrderAndKeepsTheCountOnlyWhenTheAnswerMatched) {
  const OperationInput input{.kind = 0, .x = 1, .y = 2, .count = 6};
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    Fixture f;
    f.set([](OperationState& s) {
      s.state = kOperationReady;
      s.pending_input = OperationInput{.kind = 0, .x = 1, .y = 2, .count = 6};
    });
    std::vector<StepAnswer> answers;
    PendingStep step(f.operation, 0);
    int wakes = 0;
    f.operation->post_owner_wake = [&](PortAdmission a) {
      ++wakes;
      release_port_admission(a);
      return true;
    };
    step.input = input;
    step.expected_answer = StepAnswer(std::string("ok"));
    step.reply = [&](StepAnswer a) { answers.push_back(std::move(a)); };
    step.admission = f.admit();
    complete_text_step(step, matches ? "ok" : "other");
    complete_text_step(step, "again");
    ASSERT_EQ(answers.size(), 1u);
    const OperationState s = f.read();
    EXPECT_FALSE(s.pending_input);
    EXPECT_EQ(s.dispatched, 0u);
    EXPECT_EQ(s.failed, !matches);
    EXPECT_EQ(s.step_count, matches ? 6u : 1u);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(f.in_flight(), 0u);
  }

  Fixture unanswered;
  unanswered.set([](OperationState& s) { s.state = kOperationReady; });
  PendingStep step(unanswered.operation, 0);
  complete_input_step(step, {1, 2});
  EXPECT_TRUE(unanswered.read().failed) << "no reply callback to take the answer";
}

TEST(OperationMarks, AnObservationStepWakesItsOwnerThroughTheHost) {
  ui_thread::on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    Fixture f;
    f.set([](OperationState& s) { s.held_input = 1; });
    int replies = 0;
    PendingStep step(f.operation, 3);
    step.reply = [&](StepAnswer) { ++replies; };
    step.admission = f.admit();
    complete_observation_step(step, StepOutcome{0});
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(f.owner_wakes, 1);
    EXPECT_FALSE(f.read().failed);
    EXPECT_EQ(f.read().held_input, 0u);
    EXPECT_EQ(f.in_flight(), 0u);
  });
  ui_thread::on_ui_thread([] {
    Fixture f;
    f.set([](OperationState& s) { s.held_input = 1; });
    PendingStep step(f.operation, 3);
    complete_observation_step(step, StepOutcome{0});
    EXPECT_TRUE(f.read().failed) << "no host on this thread refuses the wake";
  });
}

// A gate that records what the step asked of it.
class RecordingGate : public ObservationGate {
 public:
  explicit RecordingGate(bool accepts, bool completes) : accepts_(accepts), completes_(completes) {}
  bool claim() override { return log("claim"), true; }
  bool settle() override { return log("settle"), accepts_; }
  bool complete() override { return log("complete"), completes_; }
  void release() override { log("release"); }
  std::string calls;

 private:
  void log(const char* what) { calls += calls.empty() ? what : std::string(" ") + what; }
  bool accepts_;
  bool completes_;
};

TEST(OperationMarks, ASecondNavigationIsHonouredOnlyForTheAwaitedWaitAndAnAcceptingGate) {
  struct Case {
    const char* name;
    bool same_wait;
    bool accepts;
    bool completes;
    const char* want_calls;
    bool want_failed;
  };
  const Case cases[] = {
      {"honoured", true, true, true, "claim settle complete", false},
      {"gate refuses", true, false, true, "claim settle complete", true},
      {"other wait", false, true, true, "claim release complete", true},
      {"completion fails", true, true, false, "claim settle complete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    NavigationWait awaited;
    awaited.handle = std::make_shared<const int>(4);
    NavigationWait other = awaited;
    other.values[1] = 8;
    f.set([](OperationState& s) {
      s.state = kOperationNavigationStarted;
      s.fresh = false;
    });
    ASSERT_TRUE(*f.operation->state.with(
        [&](OperationState& s) { return enter_operation_step(s, step_entry(3, 0, std::nullopt, awaited), 0); }));
    auto gate = std::make_shared<RecordingGate>(c.accepts, c.completes);
    PendingStep step(f.operation, 3);
    step.navigation = c.same_wait ? awaited : other;
    step.gate = gate;
    step.reply = [](StepAnswer) {};
    step.admission = f.admit();
    advance_operation_on_native_event(step, 1, std::nullopt);
    EXPECT_EQ(gate->calls, c.want_calls);
    const OperationState s = f.read();
    EXPECT_EQ(s.failed, c.want_failed);
    EXPECT_EQ(s.second_wait.has_value(), !c.same_wait) << "the step withdraws only its own wait";
    EXPECT_EQ(f.owner_wakes, c.want_failed ? 1 : 0);
  }
}

// ---- Queries --------------------------------------------------------------------------------------------------------

NavigationWait query_wait() {
  static const auto handle = std::make_shared<const int>(3);
  NavigationWait wait;
  wait.ids[0][0] = 9;
  wait.handle = handle;
  wait.navigation_deadline = 1'000;
  return wait;
}

struct QueryCase {
  const char* name;
  void (*setup)(OperationState&);
  bool (*query)(EngineOperation&);
};

const QueryCase kQueries[] = {
    {"is_new", [](OperationState&) {}, [](EngineOperation& op) { return operation_is_new(op); }},
    {"awaits_confirmation",
     [](OperationState& s) {
       s.state = kOperationConfirming;
       s.confirm_pending = true;
     },
     [](EngineOperation& op) { return operation_awaits_confirmation(op); }},
    {"within_budget",
     [](OperationState& s) {
       s.state = kOperationRepeatAwaited;
       s.deadline = 1'000;
     },
     [](EngineOperation& op) { return operation_within_budget(op, 6, 10); }},
    {"navigation_matches_request",
     [](OperationState& s) {
       s.state = kOperationNavigationRequested;
       s.navigation_wait = query_wait();
     },
     [](EngineOperation& op) { return navigation_matches_request(op, query_wait(), 10); }},
    {"navigation_matches_started",
     [](OperationState& s) {
       s.state = kOperationNavigationStarted;
       s.navigation_wait = query_wait();
     },
     [](EngineOperation& op) { return navigation_matches_started(op, query_wait(), 10); }},
    {"input_matches_navigation",
     [](OperationState& s) {
       s.state = kOperationNavigationStarted;
       s.navigation_wait = query_wait();
     },
     [](EngineOperation& op) { return input_matches_navigation(op, query_wait(), std::nullopt, 10, false); }},
    {"navigation_ticket",
     [](OperationState& s) {
       s.state = kOperationNavigationStarted;
       s.fresh = false;
       s.navigation_wait = query_wait();
     },
     [](EngineOperation& op) { return navigation_ticket(op, query_wait(), 1, 10).has_value(); }},
};

struct Condition {
  const char* name;
  void (*apply)(Fixture&);
};

const Condition kBreakingConditions[] = {
    {"first stop flag", [](Fixture& f) { f.page->stop[0] = true; }},
    {"second stop flag", [](Fixture& f) { f.page->stop[1] = true; }},
    {"third stop flag", [](Fixture& f) { f.page->stop[2] = true; }},
    {"cancel flag", [](Fixture& f) { f.page->cancel = std::make_shared<std::atomic<bool>>(true); }},
    {"page record gone", [](Fixture& f) { f.page.reset(); }},
    {"page hold inactive",
     [](Fixture& f) {
       f.operation->page_hold = std::make_shared<PageHold>();
       f.operation->page_hold->active = false;
     }},
    {"presentation moved on", [](Fixture& f) { f.operation->current_presentation.low = 1; }},
    {"state lock poisoned", [](Fixture& f) { poison(f.operation->state); }},
};

TEST(OperationQueries, EveryFullPreconditionQueryAnswersFalseOnceThePageStops) {
  for (const QueryCase& q : kQueries) {
    SCOPED_TRACE(q.name);
    {
      Fixture f;
      f.set(q.setup);
      EXPECT_TRUE(q.query(*f.operation)) << "the baseline holds";
    }
    for (const Condition& c : kBreakingConditions) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.set(q.setup);
      c.apply(f);
      EXPECT_FALSE(q.query(*f.operation));
      EXPECT_FALSE(f.read().failed) << "the operation itself is not marked";
    }
  }
}

TEST(OperationQueries, LateInputSkipsThePageHoldAndWaitsSurvivePoisoning) {
  Fixture f;
  f.set([](OperationState& s) {
    s.state = kOperationNavigationLate;
    s.navigation_wait = query_wait();
  });
  f.operation->page_hold = std::make_shared<PageHold>();
  f.operation->page_hold->active = false;
  EXPECT_TRUE(input_matches_navigation(*f.operation, query_wait(), std::nullopt, 10, true));
  EXPECT_FALSE(input_matches_navigation(*f.operation, query_wait(), std::nullopt, 1'000, true)) << "past deadline";
  EXPECT_TRUE(operation_has_wait(*f.operation));
  EXPECT_FALSE(operation_is_quiescent(*f.operation)) << "still fresh";

  Fixture g;
  EXPECT_FALSE(operation_has_wait(*g.operation));
  poison(g.operation->state);
  EXPECT_TRUE(operation_has_wait(*g.operation));
  EXPECT_FALSE(operation_is_usable(*g.operation));
}

struct TimeLimitCase {
  std::uint64_t now;
  std::optional<std::uint64_t> admission_deadline;
  bool longer;
  std::optional<std::uint64_t> want;
};

TEST(OperationQueries, TimeLimitIsTheEarlierOfAdmissionDeadlineAndTheAllowance) {
  const TimeLimitCase cases[] = {
      {100, std::nullopt, false, 130},
      {100, std::nullopt, true, 130},
      {100, 110, false, 110},
      {100, 200, false, 130},
      {100, 200, true, 160},
      {100, 150, true, 150},
      {kMax - 30, std::nullopt, false, kMax},
      {kMax - 29, std::nullopt, false, std::nullopt},
      {kMax - 29, 5, false, std::nullopt},
      {kMax - 45, kMax, true, std::nullopt},
      {kMax - 60, kMax, true, kMax},
  };
  for (const TimeLimitCase& c : cases) {
    SCOPED_TRACE(c.now);
    EngineOperation op;
    op.longer_limit = c.longer;
    if (c.admission_deadline) op.admission_deadline = OperationInstant{*c.admission_deadline, 0};
    const auto limit = operation_time_limit(op, OperationInstant{c.now, 0});
    ASSERT_EQ(limit.has_value(), c.want.has_value());
    if (limit) {
      EXPECT_EQ(limit->seconds, *c.want);
    }
  }
}

TEST(OperationQueries, ScheduledWakeTravelsWithItsAdmission) {
  Fixture f;
  std::vector<PortAdmission> posted;
  f.operation->post_owner_wake = [&](PortAdmission a) {
    posted.push_back(std::move(a));
    return true;
  };
  f.set([](OperationState& s) { s.state = kOperationFinishedByStep; });
  schedule_operation_wake(*f.operation);
  schedule_operation_wake(*f.operation);
  ASSERT_EQ(posted.size(), 1u) << "one wake while one is scheduled";
  EXPECT_EQ(f.in_flight(), 1u);
  EXPECT_TRUE(take_scheduled_wake(*f.operation));
  release_port_admission(posted[0]);
  EXPECT_EQ(f.in_flight(), 0u);

  // A failed port refuses the wake: the operation closes.
  fail_agent_port(*f.port);
  schedule_operation_wake(*f.operation);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(f.read().failed);
  EXPECT_FALSE(f.read().wake_scheduled);
}

TEST(OperationQueries, AWakeThatCannotReachItsOwnerClosesTheOperationUnlessItIsFinished) {
  enum class Sink { kAccepting, kRefusing, kNone };
  struct Case {
    const char* what;
    std::uint8_t state;
    Sink sink;
    bool posted;
    bool failed;
    std::uint8_t final_state;
  };
  const std::vector<Case> cases = {
      {"a running operation is woken", kOperationReady, Sink::kAccepting, true, false, kOperationReady},
      {"a closing operation is still woken", kOperationFailed, Sink::kAccepting, true, false, kOperationFailed},
      {"a done operation is never woken", kOperationFinishedBySignal, Sink::kAccepting, false, false,
       kOperationFinishedBySignal},
      {"a done operation is not closed by a refusing sink", kOperationFinishedBySignal, Sink::kRefusing, false, false,
       kOperationFinishedBySignal},
      {"a refusing sink closes a running operation", kOperationReady, Sink::kRefusing, false, true, kOperationFailed},
      {"a refusing sink keeps a finished step's state", kOperationFinishedByStep, Sink::kRefusing, false, true,
       kOperationFinishedByStep},
      {"without a sink the operation closes", kOperationReady, Sink::kNone, false, true, kOperationFailed},
  };
  for (const Case& c : cases) {
    Fixture f;
    int posts = 0;
    std::vector<PortAdmission> kept;
    if (c.sink != Sink::kNone) {
      f.operation->post_owner_wake = [&, accept = c.sink == Sink::kAccepting](PortAdmission a) {
        ++posts;
        if (accept) kept.push_back(std::move(a));
        return accept;
      };
    }
    const std::uint8_t state = c.state;
    ASSERT_TRUE(f.operation->state.with([&](OperationState& s) { s.state = state; }).has_value());
    schedule_operation_wake(*f.operation);
    EXPECT_EQ(kept.size(), c.posted ? 1u : 0u) << c.what;
    EXPECT_EQ(f.read().failed, c.failed) << c.what;
    EXPECT_EQ(f.read().state, c.final_state) << c.what;
    // Whatever was not handed to the owner gives its admission back.
    EXPECT_EQ(f.in_flight(), kept.size()) << c.what;
    for (auto& admission : kept) release_port_admission(admission);
    if (c.sink == Sink::kRefusing && c.state != kOperationFinishedBySignal) EXPECT_EQ(posts, 1) << c.what;
  }
}

TEST(OperationQueries, DeliveriesAndWakersReachTheOwnerOrCloseTheOperation) {
  enum class Sink { kAccepting, kRefusing, kNone };
  for (const Sink sink : {Sink::kAccepting, Sink::kRefusing, Sink::kNone}) {
    Fixture f;
    std::vector<OwnerDelivery> handed;
    if (sink != Sink::kNone) {
      f.operation->post_owner_delivery = [&, accept = sink == Sink::kAccepting](OwnerDelivery& d) {
        if (accept) handed.push_back(std::move(d));
        return accept;
      };
    }
    const bool accepted = sink == Sink::kAccepting;
    EXPECT_EQ(deliver_operation_result(f.operation, 9, {1, 2, 3}), accepted);
    EXPECT_EQ(deliver_dispatch_answer(f.operation, 4), accepted);
    EXPECT_EQ(f.read().failed, !accepted);
    if (!accepted) continue;
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].operation, f.operation);
    const auto& result = std::get<OperationResult>(handed[0].payload);
    EXPECT_EQ(result.request, 9u);
    EXPECT_EQ(result.body, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::get<DispatchAnswer>(handed[1].payload).answer, 4);
  }

  Fixture f;
  int posts = 0;
  f.operation->post_owner_wake = [&](PortAdmission a) {
    ++posts;
    release_port_admission(a);
    return true;
  };
  const OperationWaker waker{f.operation};
  // A waker posts whenever it is called; only the scheduling is deduplicated.
  EXPECT_TRUE(waker.wake());
  EXPECT_TRUE(waker.wake());
  EXPECT_EQ(posts, 2);
  f.operation.reset();
  EXPECT_FALSE(waker.wake());
  EXPECT_EQ(posts, 2);
}

struct ListOwner final : WaiterListOwner {
  bool open = true;
  bool is_open() const override { return open; }
};

TEST(WaiterLists, ACloseWakesEachLiveWaiterOnceAndPostsStopWhenTheListIsNotOpen) {
  auto owner = std::make_shared<ListOwner>();
  WaiterList list;
  list.owner = owner;
  int woken = 0;
  auto first = std::make_shared<WakerCell>();
  auto second = std::make_shared<WakerCell>();
  auto gone = std::make_shared<WakerCell>();
  for (const auto& cell : {first, second, gone}) cell->waker = [&] { ++woken; };
  (void)list.state.with([&](WaiterListState& s) { s.waiters = {first, second, gone}; });
  gone.reset();

  std::vector<int> posted;
  const auto sink = [&](int value) { posted.push_back(value); };
  EXPECT_TRUE(post_if_waiter_list_open(list, 1, sink));
  close_waiter_list(list);
  close_waiter_list(list);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(waiter_list_is_open(list));
  EXPECT_FALSE(post_if_waiter_list_open(list, 2, sink));
  EXPECT_EQ(posted, (std::vector<int>{1}));

  struct Case {
    const char* what;
    void (*change)(WaiterList&, std::shared_ptr<ListOwner>&);
  };
  const Case cases[] = {
      {"the owner is gone", [](WaiterList&, std::shared_ptr<ListOwner>& o) { o.reset(); }},
      {"the owner reports closed", [](WaiterList&, std::shared_ptr<ListOwner>& o) { o->open = false; }},
      {"the list is closed", [](WaiterList& l, std::shared_ptr<ListOwner>&) { close_waiter_list(l); }},
      {"the lock is poisoned", [](WaiterList& l, std::shared_ptr<ListOwner>&) { poison(l.state); }},
  };
  for (const Case& c : cases) {
    auto live = std::make_shared<ListOwner>();
    WaiterList other;
    other.owner = live;
    ASSERT_TRUE(waiter_list_is_open(other)) << c.what;
    c.change(other, live);
    EXPECT_FALSE(waiter_list_is_open(other)) << c.what;
    EXPECT_FALSE(post_if_waiter_list_open(other, 3, sink)) << c.what;
  }
  EXPECT_EQ(posted, (std::vector<int>{1}));
}

TEST(DocumentIdentities, ASnapshotIsCurrentOnlyWhileEveryPartOfTheIdentityMatches) {
  const auto handle = std::make_shared<int>(1);
  DocumentIdentity source{2, handle, {3, 4}, {}, 5};
  source.block[63] = 6;
  const DocumentIdentity stored = snapshot_document_identity(source);
  EXPECT_EQ(handle.use_count(), 3) << "the snapshot holds its own reference";
  EXPECT_TRUE(document_identity_is_current(stored, source));
  struct Case {
    const char* what;
    void (*change)(DocumentIdentity&);
  };
  const Case cases[] = {
      {"kind", [](DocumentIdentity& d) { d.kind = 3; }},
      {"another handle", [](DocumentIdentity& d) { d.document = std::make_shared<int>(1); }},
      {"no handle", [](DocumentIdentity& d) { d.document.reset(); }},
      {"first word", [](DocumentIdentity& d) { d.words[0] = 9; }},
      {"second word", [](DocumentIdentity& d) { d.words[1] = 9; }},
      {"last block byte", [](DocumentIdentity& d) { d.block[63] = 0; }},
      {"serial", [](DocumentIdentity& d) { d.serial = 6; }},
  };
  for (const Case& c : cases) {
    DocumentIdentity moved = source;
    c.change(moved);
    EXPECT_FALSE(document_identity_is_current(stored, moved)) << c.what;
  }
  // Without a document on either side nothing else is compared.
  EXPECT_TRUE(document_identity_is_current(DocumentIdentity{}, DocumentIdentity{1, nullptr, {1, 1}, {}, 9}));
}

// ---- Terminal events ------------------------------------------------------------------------------------------------

AgentOperationRequest settled_request(std::uint8_t kind) {
  AgentOperationRequest request;
  request.kind = kind;
  request.settle = [](std::uint8_t code) -> std::optional<std::string> { return std::to_string(code); };
  return request;
}

TEST(AgentTerminalEvents, OutcomesTranslateByTablesAAndB) {
  const std::uint8_t table_a[] = {1, 1, 1, 1, 1, 1, 1, 7, 6, 1, 8};
  const std::uint8_t table_b[] = {4, 5, 13, 13, 13, 13, 13, 9, 15, 8, 16, 0, 0};
  for (std::uint8_t outcome = 0; outcome < 14; ++outcome) {
    SCOPED_TRACE(int(outcome));
    const AgentTerminalEvent semantic = build_agent_terminal_event(settled_request(1), outcome);
    if (outcome < 11) {
      EXPECT_EQ(semantic.type, 6);
      EXPECT_EQ(semantic.outcome, table_a[outcome]);
      EXPECT_EQ(semantic.text, std::to_string(table_a[outcome]));
    } else {
      EXPECT_EQ(semantic.type, kTerminalEventNotFormed);
    }
    const AgentTerminalEvent relay = build_agent_terminal_event(settled_request(4), outcome);
    if (outcome < 13) {
      EXPECT_EQ(relay.type, 9);
      EXPECT_EQ(relay.outcome, table_b[outcome]);
    } else {
      EXPECT_EQ(relay.type, kTerminalEventNotFormed);
    }
  }
}

TEST(AgentTerminalEvents, TypeFollowsKindAndAnUnformableEventIsTypeTen) {
  struct Case {
    std::uint8_t kind, sub_kind;
    bool consumed;
    std::uint8_t state_byte;
    std::optional<std::uint8_t> second_kind;
    bool settles;
    std::uint8_t want_type;
  };
  const Case cases[] = {
      {0, 0, false, 0, std::nullopt, true, 0},  {0, 0, true, 0, std::nullopt, true, 10},
      {0, 1, false, 0, std::nullopt, true, 1},  {0, 1, false, 0, std::nullopt, false, 10},
      {0, 2, false, 2, 1, true, 2},             {0, 2, false, 1, 1, true, 10},
      {0, 2, false, 2, 3, true, 10},            {0, 2, false, 2, std::nullopt, true, 10},
      {0, 3, false, 0, std::nullopt, true, 5},  {1, 0, false, 0, std::nullopt, false, 10},
      {2, 0, false, 0, std::nullopt, false, 7}, {3, 0, false, 0, std::nullopt, false, 8},
      {4, 0, false, 0, std::nullopt, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.sub_kind));
    AgentOperationRequest request = settled_request(c.kind);
    if (!c.settles) request.settle = nullptr;
    request.sub_kind = c.sub_kind;
    request.consumed = c.consumed;
    request.state_byte = c.state_byte;
    if (c.second_kind) request.second_part = AgentRequestSecondPart{*c.second_kind, {1, 2}};
    request.tag = 42;
    const AgentTerminalEvent event = build_agent_terminal_event(request, 3);
    EXPECT_EQ(event.type, c.want_type);
    if (c.want_type == 0 || c.want_type == 2) {
      EXPECT_EQ(event.tag, 42);
    }
    if (c.want_type == 7 || c.want_type == 8) {
      EXPECT_TRUE(event.present);
      EXPECT_EQ(event.outcome, 3);
    }
  }
}

TEST(AgentTerminalEvents, BrowserFailureCauseKeepsTheLastRecordedText) {
  record_browser_failure_cause("navigation_dispatch");
  record_browser_failure_cause("settle");
  EXPECT_EQ(browser_failure_cause(), "settle");
}

}  // namespace operation_records_test
