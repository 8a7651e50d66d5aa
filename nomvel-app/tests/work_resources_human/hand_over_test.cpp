#include "nomvel/app/work_resources_human/hand_over.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agentic/observation/hand_over_holds.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/platform/fakes.hpp"

namespace hand_over_test {

using namespace nomvel::app::work_resources;
using namespace std::chrono_literals;
using nomvel::platform::ManualClock;

TEST(PageHandOverStart, DeadlineIsTheEarlierOfNineMinutesAndTheHold) {
  ManualClock clock;
  const Instant now = clock.now();
  struct Case {
    std::chrono::seconds hold_left;
    std::chrono::seconds span;
  };
  for (const Case c : {Case{120s, 120s}, Case{540s, 540s}, Case{3600s, 540s}, Case{0s, 0s}}) {
    SCOPED_TRACE(c.hold_left.count());
    const auto started = start_page_hand_over(4, 10'000, now, now + c.hold_left, 7);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->deadline, now + c.span);
    EXPECT_EQ(started->step_limit, 10'000 + static_cast<std::uint64_t>(c.span.count()) * 1'000);
    EXPECT_EQ(started->generation, 5u);
    EXPECT_EQ(started->stage, HandOverStage::None);
    EXPECT_EQ(started->step_count, 0u);
    EXPECT_FALSE(started->step_running);
    EXPECT_EQ(started->mode, 7) << "the mode is the scoped context's status";
  }
}

TEST(PageHandOverStart, ExhaustedGenerationAndOverflowingLimitRaise) {
  ManualClock clock;
  const Instant now = clock.now();
  const auto exhausted = start_page_hand_over(std::numeric_limits<std::uint32_t>::max(), 0, now, now + 60s, 0);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), kFaultContract);
  EXPECT_EQ(nomvel::agent_controller::read_fault_site(), "work_resources_human:89");

  const auto overflow = start_page_hand_over(1, std::numeric_limits<std::uint64_t>::max() - 59'999, now, now + 60s, 0);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), kFaultDeadline);
  EXPECT_TRUE(start_page_hand_over(1, std::numeric_limits<std::uint64_t>::max() - 60'000, now, now + 60s, 0))
      << "a limit that just fits starts";
}

// The hold itself belongs to the page's hold source; this one records what it is told.
struct RecordingHold final : PageHold {
  bool running = false;
  int keep_alives = 0;
  void pause(Instant) override { running = false; }
  void resume(Instant) override { running = true; }
  Instant deadline() const override { return {}; }
  std::shared_ptr<void> keep_alive() override {
    ++keep_alives;
    return std::make_shared<int>(0);
  }
};

TEST(PageHandOverHold, RunsExactlyWhileAHandOverIsUnderWay) {
  ManualClock clock;
  const Instant now = clock.now();
  struct Case {
    const char* name;
    bool stopping;
    bool deadline;
    HandOverStage stage;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"stage 0", false, true, HandOverStage::None, true},
      {"stage 3", false, true, HandOverStage::SecondRunning, true},
      {"stage 4", false, true, HandOverStage::Done, false},
      {"failed", false, true, HandOverStage::Failed, false},
      {"no hand-over", false, false, HandOverStage::None, false},
      {"stopping", true, true, HandOverStage::FirstDone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHold hold;
    std::shared_ptr<void> keep_alive;
    HandOverState state{c.deadline ? std::optional(now + 60s) : std::nullopt, 1, c.stage, 0, false, false};
    govern_page_hold(hold, keep_alive, c.stopping, state, now);
    govern_page_hold(hold, keep_alive, c.stopping, state, now);
    EXPECT_EQ(hold.running, c.runs);
    EXPECT_EQ(keep_alive != nullptr, c.runs);
    EXPECT_EQ(hold.keep_alives, c.runs ? 1 : 0) << "one keep-alive for the whole run";
  }
  RecordingHold hold;
  std::shared_ptr<void> keep_alive;
  HandOverState state{now + 60s, 1, HandOverStage::FirstDone, 0, false, false};
  govern_page_hold(hold, keep_alive, false, state, now);
  state.stage = HandOverStage::Done;
  govern_page_hold(hold, keep_alive, false, state, now);
  EXPECT_FALSE(hold.running);
  EXPECT_EQ(keep_alive, nullptr) << "a paused hold keeps nothing alive";
}

TEST(PageHandOverRules, StopsClaimsAndPublishedStep) {
  ManualClock clock;
  const Instant now = clock.now();
  const HandOverState none{};
  EXPECT_FALSE(hand_over_stops_task(none, now));
  EXPECT_FALSE(hand_over_stops_task({now + 1s, 1, HandOverStage::FirstDone, 0, false, false}, now));
  EXPECT_TRUE(hand_over_stops_task({now, 1, HandOverStage::FirstDone, 0, false, false}, now)) << "past the deadline";
  EXPECT_TRUE(hand_over_stops_task({now + 60s, 1, HandOverStage::Failed, 0, false, false}, now)) << "failed";

  const HandOverOutcome result{1, 2, 3, 4, true};
  ContinueClaim claim;
  claim.deadline = now + 30s;
  claim.outcome = result;
  struct ClaimCase {
    const char* name;
    bool pending;
    std::optional<HandOverOutcome> result;
    std::chrono::seconds hold_left;
    std::chrono::seconds elapsed;
    bool accepted;
  };
  const std::vector<ClaimCase> claims = {
      {"equal and in time", false, result, 60s, 0s, true},
      {"hold ends with the claim", false, result, 30s, 0s, true},
      {"a value pending", true, result, 60s, 0s, false},
      {"another result", false, HandOverOutcome{1, 2, 3, 4, false}, 60s, 0s, false},
      {"no result", false, std::nullopt, 60s, 0s, false},
      {"hold ends first", false, result, 29s, 0s, false},
      {"claim expired", false, result, 60s, 30s, false},
  };
  for (const ClaimCase& c : claims) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(continue_claim_accepted(c.pending, claim, c.result, now + c.hold_left, now + c.elapsed), c.accepted);
  }

  struct StepCase {
    std::uint8_t mode;
    HandOverStage stage;
    bool stopping;
    bool published;
  };
  for (const StepCase c : {StepCase{0, HandOverStage::FirstDone, false, true},
                           StepCase{6, HandOverStage::FirstDone, false, true},
                           StepCase{5, HandOverStage::FirstDone, false, false},
                           StepCase{0, HandOverStage::FirstRunning, false, false},
                           StepCase{0, HandOverStage::FirstDone, true, false}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(hand_over_step_published({now + 60s, 1, c.stage, c.mode, false, false}, c.stopping, now), c.published);
  }
  EXPECT_FALSE(hand_over_step_published({now, 1, HandOverStage::FirstDone, 0, false, false}, false, now));
}

// The desktop's check of a running first step, through the real presentation signal the engine answers on.
TEST(PageHandOverStepCheck, AnswersTheHumanCheckOfThePresentedPage) {
  namespace policy = nomvel::agentic::policy;
  constexpr std::uint8_t kPending = 9;
  struct Case {
    const char* name;
    std::uint8_t engine_answer;
    std::chrono::milliseconds later;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"not answered yet", kPending, 0ms, policy::kHumanCheckRunning},
      {"answered clear", policy::kHumanCheckClear, 300ms, policy::kHumanCheckStatusClear},
      {"answered open page", policy::kHumanCheckOpenPage, 300ms, policy::kHumanCheckStatusOpenPage},
      {"the engine failed", policy::kHumanCheckFailed, 300ms, policy::kHumanCheckOver},
      {"an answer older than the spacing is asked again", policy::kHumanCheckClear, 600ms, policy::kHumanCheckRunning},
      {"never answered and too old, asked again", kPending, 2s, policy::kHumanCheckRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto signal = std::make_shared<policy::PresentationSignal>(clock);
    const auto step = presented_page_step(signal);
    EXPECT_EQ(step->check({}), policy::kHumanCheckRunning);
    const auto asked = policy::take_pending_human_check(*signal);
    ASSERT_NE(asked, nullptr);
    if (c.engine_answer != kPending) policy::answer_human_check(*asked, c.engine_answer);
    clock.advance(c.later);
    EXPECT_EQ(step->check({}), c.status);
    const auto in_slot = signal->check_slot.with([](const policy::HumanCheckSlot& slot) { return slot.check; });
    ASSERT_TRUE(in_slot);
    const bool asked_anew = *in_slot != asked;
    EXPECT_EQ(asked_anew, c.later >= 500ms) << "a new check only once the spacing has passed";
  }
  EXPECT_EQ(presented_page_step(nullptr)->check({}), kHandOverCheckRefused);
}

TEST(PageHandOverKeepAlive, KeepsOnlyAHoldThatStillHolds) {
  using nomvel::agentic::observation::close_hand_over_hold;
  using nomvel::agentic::observation::new_hand_over_hold;
  ManualClock clock;
  const auto made = [&] { return new_hand_over_hold(clock, {1, 2}, {3, 4}, clock.now() + 60s); };

  EXPECT_EQ(HoldKeepAlive::make({}), nullptr) << "a source that holds nothing";
  auto closed = made();
  close_hand_over_hold(*closed);
  EXPECT_EQ(HoldKeepAlive::make(closed), nullptr);
  auto expired = made();
  clock.advance(60s);
  EXPECT_EQ(HoldKeepAlive::make(expired), nullptr);

  auto hold = made();
  const std::weak_ptr source = hold;
  auto keep = HoldKeepAlive::make(source);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->hold(), hold);
  hold.reset();
  EXPECT_FALSE(source.expired()) << "the registration keeps the hold alive";
  keep.reset();
  EXPECT_TRUE(source.expired()) << "dropping it ends it";
}

}  // namespace hand_over_test
