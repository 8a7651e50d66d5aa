#include "nomvel/app/work_resources_application/page_task_record.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "page_task_items.hpp"

namespace page_task_record_test {

using namespace nomvel::app::work_resources;
using nomvel::app::work_resources::test_support::journal_item;
using namespace std::chrono_literals;
using nomvel::platform::ManualClock;

// A record as the shell leaves it after publishing, with a counter of the wakes it sends.
struct Record {
  ManualClock clock;
  std::atomic<int> wakes{0};
  PageTaskRecord record{clock, [this] { ++wakes; }};

  template <class F>
  void set(F&& f) {
    ASSERT_TRUE(record.with_fields([&](PageTaskFields& fields) { f(fields); }).has_value());
  }
  template <class F>
  auto get(F&& f) {
    return record.with_fields([&](PageTaskFields& fields) { return f(fields); }).value();
  }
  void poison() {
    EXPECT_THROW(record.with_fields([](PageTaskFields&) -> int { throw std::runtime_error("half-written"); }),
                 std::runtime_error);
  }
  // A hand-over of generation 7 in `stage`, its deadline a minute ahead.
  void hand_over_in(HandOverStage stage, std::uint32_t generation = 7) {
    set([&](PageTaskFields& f) { f.hand_over = {clock.now() + 60s, generation, stage, 0, false, false}; });
  }
};

struct StubStep final : HandOverStep {
  std::uint8_t answer = 0;
  int calls = 0;
  std::uint8_t check(const std::vector<std::uint8_t>&) override {
    ++calls;
    return answer;
  }
};

TEST(PageTaskRecordOutput, AcceptsOneRequestInTheRecordsLife) {
  struct Case {
    const char* name;
    PageTaskPhase phase;
    ScopedContextBlock scoped;
    std::uint8_t kind;
    std::chrono::seconds hold_left;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"terminal with its output context", PageTaskPhase::Terminal, {true, 6, 0}, 3, 20s, true},
      {"kind 12 is still an output", PageTaskPhase::Terminal, {true, 6, 0}, 12, 20s, true},
      {"scoped context in another state", PageTaskPhase::Terminal, {true, 5, 0}, 3, 20s, false},
      {"no scoped context", PageTaskPhase::Terminal, {false, 6, 0}, 3, 20s, false},
      {"not terminal", PageTaskPhase::Ready, {true, 6, 0}, 3, 20s, false},
      {"kind 0", PageTaskPhase::Terminal, {true, 6, 0}, 0, 20s, false},
      {"kind 13", PageTaskPhase::Terminal, {true, 6, 0}, 13, 20s, false},
      {"hold already over", PageTaskPhase::Terminal, {true, 6, 0}, 3, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.set([&](PageTaskFields& f) {
      f.phase = c.phase;
      f.scoped = c.scoped;
      f.hold_deadline = r.clock.now() + c.hold_left;
    });
    r.record.request_output({c.kind, 0, {1, 2}}, 9);
    EXPECT_EQ(r.get([](auto& f) { return f.output_request.has_value(); }), c.accepted);
    EXPECT_EQ(r.wakes.load(), c.accepted ? 1 : 0);
    if (!c.accepted) continue;
    EXPECT_EQ(r.get([](auto& f) { return f.output_request->mode; }), 9);
    // Even once the pump took the first out, a second is refused.
    r.set([](PageTaskFields& f) { f.output_request.reset(); });
    r.record.request_output({c.kind, 0, {}}, 9);
    EXPECT_FALSE(r.get([](auto& f) { return f.output_request.has_value(); }));
    EXPECT_EQ(r.wakes.load(), 1);
  }
}

TEST(PageTaskRecordOutput, LimitIsTheHoldLeftAtMostEightSeconds) {
  ManualClock clock;
  const auto now = clock.now();
  struct Case {
    std::chrono::milliseconds left;
    std::uint64_t added;
  };
  for (const Case c : {Case{20s, 8'000}, Case{8s, 8'000}, Case{3s, 3'000}, Case{0ms, 0}, Case{-5s, 0}}) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(output_task_limit(1'000, now, now + c.left), 1'000 + c.added);
  }
  EXPECT_EQ(output_task_limit(UINT64_MAX - 10, now, now + 20s), UINT64_MAX);
}

TEST(PageTaskRecordHandOver, StepRequestNeedsItsGenerationStageAndTime) {
  struct Case {
    const char* name;
    std::uint32_t generation;
    HandOverStage stage;
    std::chrono::seconds elapsed;
    bool pending;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"matching", 7, HandOverStage::FirstDone, 0s, false, true},
      {"another generation", 6, HandOverStage::FirstDone, 0s, false, false},
      {"another stage", 7, HandOverStage::None, 0s, false, false},
      {"past the deadline", 7, HandOverStage::FirstDone, 60s, false, false},
      {"one pending", 7, HandOverStage::FirstDone, 0s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.hand_over_in(HandOverStage::FirstDone);
    if (c.pending) r.set([](PageTaskFields& f) { f.step_request.kind = 0; });
    r.clock.advance(c.elapsed);
    r.record.request_hand_over_step(c.generation, c.stage, {kHandOverStepSecond, 0, {4}});
    EXPECT_EQ(r.get([](auto& f) { return f.step_request.kind == kHandOverStepSecond; }), c.stored);
    EXPECT_EQ(r.wakes.load(), c.stored ? 1 : 0);
  }
  Record none;
  none.record.request_hand_over_step(0, HandOverStage::None, {0, 0, {}});
  EXPECT_EQ(none.get([](auto& f) { return f.step_request.kind; }), kHandOverStepNone) << "no hand-over, no deadline";
}

TEST(PageTaskRecordHandOver, ContinueClaimOnlyForTheFinishedHandOver) {
  struct Case {
    const char* name;
    HandOverStage stage;
    std::uint32_t generation;
    bool stored;
  };
  for (const Case& c : {Case{"done", HandOverStage::Done, 7, true},
                        Case{"another generation", HandOverStage::Done, 8, false},
                        Case{"in stage 2", HandOverStage::FirstDone, 7, false},
                        Case{"failed", HandOverStage::Failed, 7, false}}) {
    SCOPED_TRACE(c.name);
    Record r;
    r.hand_over_in(c.stage);
    ContinueClaim claim;
    claim.generation = c.generation;
    r.record.request_continue_after_hand_over(claim);
    EXPECT_EQ(r.get([](auto& f) { return f.continue_claim.has_value(); }), c.stored);
    EXPECT_EQ(r.wakes.load(), c.stored ? 1 : 0);
    r.record.request_continue_after_hand_over(claim);
    EXPECT_EQ(r.wakes.load(), c.stored ? 1 : 0) << "a second claim waits for the first to be taken";
  }
}

TEST(PageTaskRecordHandOver, CheckReachesOnlyTheRunningStepInTime) {
  struct Case {
    const char* name;
    HandOverStage stage;
    std::uint32_t generation;
    std::chrono::seconds elapsed;
    bool stop;
    bool closed;
    bool reached;
    bool handle;
  };
  const std::vector<Case> cases = {
      {"first step done", HandOverStage::FirstDone, 7, 0s, false, false, true, true},
      {"closed: the check still asks, no handle", HandOverStage::FirstDone, 7, 0s, false, true, true, false},
      {"stage 1", HandOverStage::FirstRunning, 7, 0s, false, false, false, false},
      {"stage 4", HandOverStage::Done, 7, 0s, false, false, false, false},
      {"another generation", HandOverStage::FirstDone, 6, 0s, false, false, false, false},
      {"past the deadline", HandOverStage::FirstDone, 7, 60s, false, false, false, false},
      {"stopping", HandOverStage::FirstDone, 7, 0s, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto step = std::make_shared<StubStep>();
    step->answer = 1;
    r.hand_over_in(c.stage);
    r.set([&](PageTaskFields& f) { f.step_handle = step; });
    if (c.stop) r.record.set_stop_requested();
    if (c.closed) r.record.set_closed();
    r.clock.advance(c.elapsed);
    EXPECT_EQ(r.record.check_hand_over_step(c.generation, {}), c.reached ? 1 : kHandOverCheckRefused);
    EXPECT_EQ(step->calls, c.reached ? 1 : 0);
    EXPECT_EQ(r.record.hand_over_step_handle(c.generation) == step, c.handle);
  }
}

TEST(PageTaskRecordRequests, PublicationOnlyOfAJournalledItemOfKindSix) {
  const PageJournalItem publishable = journal_item(6, 1);
  struct Case {
    const char* name;
    PageTaskPhase phase;
    PageJournalItem item;
    bool held_result;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ready", PageTaskPhase::Ready, publishable, false, true},
      {"terminal", PageTaskPhase::Terminal, publishable, false, true},
      {"kind 5", PageTaskPhase::Ready, journal_item(5, 1), false, false},
      {"needs review", PageTaskPhase::NeedsReview, publishable, false, false},
      {"not in the journal", PageTaskPhase::Ready, journal_item(6, 2), false, false},
      {"a result not yet taken", PageTaskPhase::Ready, publishable, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.set([&](PageTaskFields& f) {
      f.phase = c.phase;
      f.journal_items = {journal_item(5, 1), publishable};
      if (c.held_result) f.publication_result = std::vector<std::uint8_t>{1};
    });
    r.record.request_publication_of_item(c.item);
    EXPECT_EQ(r.get([](auto& f) { return f.publication_requested; }), c.accepted);
    EXPECT_EQ(r.get([](auto& f) { return f.publication_status; }), c.accepted ? kStatusPending : 0);
    EXPECT_EQ(r.wakes.load(), c.accepted ? 1 : 0);
  }
}

TEST(PageTaskRecordRequests, EffectDecisionWaitsForThePreviousToBeDecided) {
  struct Case {
    const char* name;
    PageTaskPhase phase;
    std::uint8_t kind;
    std::uint8_t effect_class;
    bool previous_taken;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"kind 4", PageTaskPhase::NeedsReview, 4, 0, false, true},
      {"kind 5", PageTaskPhase::NeedsReview, 5, 1, false, true},
      {"kind 6", PageTaskPhase::NeedsReview, 6, 0, false, false},
      {"ready", PageTaskPhase::Ready, 4, 0, false, false},
      {"previous still undecided", PageTaskPhase::NeedsReview, 4, 0, true, false},
      {"class none", PageTaskPhase::NeedsReview, 4, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.set([&](PageTaskFields& f) {
      f.phase = c.phase;
      f.journal_items = {journal_item(c.kind)};
      f.effect_taken = c.previous_taken;
    });
    r.record.request_effect_decision(journal_item(c.kind), c.effect_class);
    EXPECT_EQ(r.get([](auto& f) { return f.effect_class != kEffectClassNone; }), c.accepted);
    EXPECT_EQ(r.get([](auto& f) { return f.decision_status; }), c.accepted ? kStatusPending : 0);
    EXPECT_EQ(r.wakes.load(), c.accepted ? 1 : 0);
    r.record.request_effect_decision(journal_item(c.kind), c.effect_class);
    EXPECT_EQ(r.wakes.load(), c.accepted ? 1 : 0) << "one waiting request at a time";
  }
}

TEST(PageTaskRecordRequests, TakesEmptyTheirFieldsAndPopsInOrder) {
  Record r;
  PageTaskCommand first, second;
  first.bytes[1] = 1;
  second.bytes[1] = 2;
  r.set([&](PageTaskFields& f) {
    f.commands = {first, second};
    f.terminal_record = std::vector<std::uint8_t>{1};
    f.output_list = std::vector<std::uint8_t>{};
    f.final_value = std::vector<std::uint8_t>{3};
    f.publication_result = std::vector<std::uint8_t>{4};
  });
  EXPECT_EQ(r.record.pop_page_task_command(), first);
  EXPECT_EQ(r.record.pop_page_task_command(), second);
  EXPECT_EQ(r.record.pop_page_task_command(), std::nullopt);
  EXPECT_EQ(r.wakes.load(), 2) << "only a pop that took a command wakes";
  EXPECT_EQ(r.record.take_output_list(), std::vector<std::uint8_t>{}) << "an empty list is a list";
  EXPECT_EQ(r.record.take_output_list(), std::nullopt);
  EXPECT_EQ(r.record.take_terminal_record(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(r.record.take_final_value(), std::vector<std::uint8_t>{3});
  EXPECT_EQ(r.record.take_publication_result(), std::vector<std::uint8_t>{4});
  EXPECT_EQ(r.record.take_terminal_record(), std::nullopt);
  EXPECT_EQ(r.record.take_final_value(), std::nullopt);
  EXPECT_EQ(r.record.take_publication_result(), std::nullopt);
}

TEST(PageTaskRecordRequests, PoisonedRecordAnswersEmptyAndChangesNothing) {
  Record r;
  const auto publishable = journal_item(6);
  auto step = std::make_shared<StubStep>();
  r.set([&](PageTaskFields& f) {
    f.phase = PageTaskPhase::Ready;
    f.journal_items = {publishable};
    f.commands.push_back({});
    f.step_handle = step;
    f.hand_over = {r.clock.now() + 60s, 7, HandOverStage::FirstDone, 0, false, false};
    f.terminal_record = std::vector<std::uint8_t>{1};
  });
  r.poison();
  EXPECT_EQ(r.record.pop_page_task_command(), std::nullopt);
  EXPECT_EQ(r.record.read_hand_over_state(), std::nullopt);
  EXPECT_EQ(r.record.hand_over_step_handle(7), nullptr);
  EXPECT_EQ(r.record.check_hand_over_step(7, {}), kHandOverCheckRefused);
  EXPECT_TRUE(r.record.read_journal_items().empty());
  EXPECT_EQ(r.record.take_terminal_record(), std::nullopt);
  r.record.request_publication_of_item(publishable);
  r.record.request_hand_over_step(7, HandOverStage::FirstDone, {kHandOverStepSecond, 0, {}});
  EXPECT_EQ(r.wakes.load(), 0);
  EXPECT_EQ(step->calls, 0);
}

TEST(PageTaskRecordFlags, MoveOnlyFromClearToSet) {
  Record r;
  r.record.set_stop_requested();
  r.record.set_end_requested();
  r.record.set_drain_ready();
  r.record.set_wind_down_open();
  r.record.set_closed();
  r.record.set_stop_requested();
  EXPECT_TRUE(r.record.stop_requested() && r.record.end_requested() && r.record.drain_ready() &&
              r.record.wind_down_open() && r.record.closed());
  r.record.request_retry();
  r.record.request_retry();
  EXPECT_TRUE(r.record.take_retry());
  EXPECT_FALSE(r.record.take_retry()) << "two requests before a pass make one retry";
}

// The page runtime's thread leaves requests while the shell's thread takes them; the wake is sent after unlocking,
// so a wake that reads the record (as the shell does on its turn) never waits on the requester's own lock.
TEST(PageTaskRecordThreads, WakesAfterUnlockingOncePerAcceptedRequest) {
  ManualClock clock;
  std::atomic<int> wakes{0};
  PageTaskRecord* self = nullptr;
  PageTaskRecord record(clock, [&] {
    EXPECT_TRUE(self->read_hand_over_state().has_value());
    ++wakes;
  });
  self = &record;
  ASSERT_TRUE(record.with_fields([&](PageTaskFields& f) {
    f.hand_over = {clock.now() + 60s, 1, HandOverStage::None, 0, false, false};
  }).has_value());
  constexpr int kRounds = 200;
  std::atomic<int> taken{0};
  std::thread runtime([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (true) {
        const auto before = wakes.load();
        record.request_hand_over_step(1, HandOverStage::None, {0, 0, {}});
        if (wakes.load() > before) break;
        std::this_thread::yield();
      }
    }
  });
  while (taken.load() < kRounds) {
    const bool took = record.with_fields([](PageTaskFields& f) {
      if (f.step_request.kind == kHandOverStepNone) return false;
      f.step_request.kind = kHandOverStepNone;
      return true;
    }).value();
    if (took) ++taken;
    std::this_thread::yield();
  }
  runtime.join();
  EXPECT_EQ(wakes.load(), kRounds);
}

// Log lines name journal errors by these texts, and stored bytes are read back by their values.
TEST(PageJournalErrors, ValuesAndTexts) {
  const std::vector<std::pair<PageJournalError, std::string_view>> errors{
      {PageJournalError::Unavailable, "Unavailable"}, {PageJournalError::Fenced, "Fenced"},
      {PageJournalError::Conflict, "Conflict"},       {PageJournalError::Transition, "Transition"},
      {PageJournalError::Capacity, "Capacity"},       {PageJournalError::Uncertain, "Uncertain"},
      {PageJournalError::Shutdown, "Shutdown"},
  };
  for (std::size_t value = 0; value < errors.size(); ++value) {
    EXPECT_EQ(static_cast<std::size_t>(errors[value].first), value);
    EXPECT_EQ(page_journal_error_text(errors[value].first), errors[value].second);
  }
  EXPECT_EQ(kOutcomeNone, errors.size());
}

}  // namespace page_task_record_test
