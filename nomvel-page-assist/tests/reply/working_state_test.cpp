/*
 * Checks the state a reply keeps while it works: short tab handles, the addresses it has seen, and
 * the progress of a run of page steps. Handles and addresses live in a ReplyWorkingState and are
 * tested through free functions. StepsTracker is driven through a Rig that supplies the other
 * sites and a flag and records each publication. A test sets or fails steps by index, then reads
 * the steps, the published copies or the result text. An outcome is given either as a state or as
 * a small failure code, which the tracker turns into a state, a reason and a phrase.
 */
#include "nomvel/page_assist/reply/working_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace working_state_test {
namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;
using State = pa::PageAssistStepStateV1;
using Reason = pa::PageAssistStepReasonV1;

TEST(ReplyWorkingState, TabHandlesRegisterAndResolve) {
  ReplyWorkingState state;
  // Handles count from 1 in order of registration, so "t2" stands for tabs[1]. Registering a tab
  // again returns its first handle and adds nothing.
  EXPECT_EQ(register_tab_handle(state, "tab-a"), "t1");
  EXPECT_EQ(register_tab_handle(state, "tab-b"), "t2");
  EXPECT_EQ(register_tab_handle(state, "tab-a"), "t1");
  EXPECT_EQ(state.tabs.size(), 2U);
  // Spaces around a handle and a plus sign before its digits are accepted. Zero, a sign with no
  // digits, trailing letters, an inner space, a capital T, a number past the registered tabs and
  // one too large for an integer all resolve to no tab.
  const struct {
    const char* handle;
    std::optional<std::string> tab;
  } cases[] = {
      {" t2 ", "tab-b"},
      {"t+2", "tab-b"},
      {"t1", "tab-a"},
      {"t0", std::nullopt},
      {"t", std::nullopt},
      {"2", std::nullopt},
      {"t2a", std::nullopt},
      {"t3", std::nullopt},
      {"t-1", std::nullopt},
      {"t+", std::nullopt},
      {"T2", std::nullopt},
      {"t 2", std::nullopt},
      {"t99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tab_handle(state, c.handle), c.tab) << c.handle;
}

TEST(ReplyWorkingState, KnownAddressesAreTheOtherSitesSortedOnce) {
  ReplyWorkingState state;
  // The result says whether the pair of tab and address is new: c.example is new again for tab-d,
  // but not the second time for tab-a. The list drops the tabs, so c.example appears in it once.
  EXPECT_TRUE(note_address(state, "tab-a", "c.example"));
  EXPECT_TRUE(note_address(state, "tab-b", "a.example"));
  EXPECT_TRUE(note_address(state, "tab-c", "b.example"));
  EXPECT_TRUE(note_address(state, "tab-d", "c.example"));
  EXPECT_FALSE(note_address(state, "tab-a", "c.example"));
  EXPECT_EQ(known_addresses_for(state, "a.example"), (std::vector<std::string>{"b.example", "c.example"}));
  EXPECT_EQ(known_addresses_for(state, "z.example"), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

// A tracker over a reply whose other sites and flag the case chooses, recording each publication.
struct Rig {
  std::vector<std::string> others;
  std::uint8_t flag = 0;
  std::vector<pa::block::Steps> published;
  std::uint16_t published_at = 0;
  // The functions given to the tracker point back into this Rig, so the Rig must outlive it and
  // stay in place. `others` and `flag` are read when the tracker asks for them. The 3 is the block
  // number that each publication carries.
  StepsTracker tracker(std::vector<StepsTracker::Planned> steps) {
    return StepsTracker(std::move(steps), 3, "a.example", "a.example",
                        {[this](std::string_view) { return others; }, [this] { return flag; },
                         [this](std::uint16_t block, const pa::block::Steps& steps) {
                           published_at = block;
                           // Stores a copy, so earlier publications keep the states they had when
                           // they were sent.
                           published.push_back(steps);
                         }});
  }
};

std::vector<StepsTracker::Planned> four_clicks() {
  return {{"Click \u201Cone\u201D", std::nullopt},
          {"Click \u201Ctwo\u201D", std::nullopt},
          {"Click \u201Cthree\u201D", std::nullopt},
          {"Click \u201Cfour\u201D", std::nullopt}};
}

TEST(StepsTracker, FailStepFailsOneAndSkipsTheRest) {
  Rig rig;
  auto tracker = rig.tracker(four_clicks());
  tracker.set_step(0, "", std::nullopt, State::Done);
  // The arguments are the step's index and the failure code. Step 0 keeps its Done state, step 1
  // fails, and steps 2 and 3 are skipped.
  tracker.fail_step(1, 1);
  const auto& steps = tracker.steps();
  EXPECT_EQ(steps[0].state, State::Done);
  EXPECT_EQ(steps[0].reason, std::nullopt);
  EXPECT_EQ(steps[1].state, State::Failed);
  EXPECT_EQ(steps[1].reason, Reason::Unsuitable);
  EXPECT_EQ(steps[2].state, State::Skipped);
  EXPECT_EQ(steps[3].state, State::Skipped);
  // One publication for set_step and one for fail_step, although the failure changed three steps.
  ASSERT_EQ(rig.published.size(), 2U);
  EXPECT_EQ(rig.published.back().steps, steps);
  EXPECT_EQ(rig.published_at, 3);
  // A step past the steps changes nothing but is published.
  tracker.set_step(9, "x", std::nullopt, State::Done);
  EXPECT_EQ(rig.published.size(), 3U);
  EXPECT_EQ(rig.published.back().steps, steps);
}

TEST(StepsTracker, ResultLinesCarryEveryOutcome) {
  // A row with a code goes through fail_step and one without through set_step. A step still
  // Running or waiting in Confirm when the text is made reads "stopped".
  const struct {
    State state;
    std::optional<std::uint8_t> code;
    const char* outcome;
  } cases[] = {
      {State::Done, std::nullopt, "done"},
      {State::Declined, std::nullopt, "declined by the person"},
      {State::Failed, 2, "refused: a secret, a protected field or a link to another site"},
      {State::Failed, 1, "failed: that passage is not a control this verb can use"},
      {State::Failed, 0, "failed: the page changed"},
      {State::Failed, 3, "ran, but the page did not change"},
      {State::Skipped, std::nullopt, "skipped"},
      {State::Running, std::nullopt, "stopped"},
      {State::Confirm, std::nullopt, "stopped"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto tracker = rig.tracker({{"Press Return", std::nullopt}, {"Scroll down", std::nullopt}});
    if (c.code) {
      tracker.fail_step(0, *c.code);
    } else {
      // An empty label leaves the planned one in place, which is why the result text still says
      // "Press Return".
      tracker.set_step(0, "", std::nullopt, c.state);
      tracker.set_step(1, "", std::nullopt, State::Done);
    }
    const std::string second = c.code ? "skipped" : "done";
    EXPECT_EQ(tracker.steps_result_text(),
              std::string("Press Return \u2014 ") + c.outcome + "\nScroll down \u2014 " + second)
        << c.outcome;
  }
}

// A run that fails at its second step of four, for each refusal code, and a step without a label.
TEST(StepsTracker, ARunFailingAtItsSecondStepReportsEveryStep) {
  // Each row adds two skipped lines after the failed one, so the text accounts for all four steps
  // and not just those that ran.
  const struct {
    std::uint8_t code;
    const char* outcome;
  } cases[] = {
      {0, "failed: the page changed"},
      {1, "failed: that passage is not a control this verb can use"},
      {2, "refused: a secret, a protected field or a link to another site"},
      {3, "ran, but the page did not change"},
      // A code past the last reads as the last: the page did not change.
      {4, "ran, but the page did not change"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto tracker = rig.tracker(four_clicks());
    tracker.set_step(0, "", std::nullopt, State::Done);
    tracker.fail_step(1, c.code);
    EXPECT_EQ(tracker.steps_result_text(),
              std::string("Click \u201Cone\u201D \u2014 done\nClick \u201Ctwo\u201D \u2014 ") + c.outcome +
                  "\nClick \u201Cthree\u201D \u2014 skipped\nClick \u201Cfour\u201D "
                  "\u2014 skipped")
        << int{c.code};
  }
  // A step without a label still gets its line, starting with the separator, so lines and steps
  // stay matched.
  Rig rig;
  auto unlabelled = rig.tracker({{"", std::nullopt}});
  unlabelled.set_step(0, "", std::nullopt, State::Done);
  EXPECT_EQ(unlabelled.steps_result_text(), " \u2014 done");
}

TEST(StepsTracker, TypedTextOnAReplyThatSawOtherSitesSaysWhereItGoes) {
  // The longer label needs typed text and either other sites or flag 1. Its first line is the text
  // and the action; its second leads from the other sites to a.example, or names a.example alone
  // when there are none. With flag 2, with one site and no flag, or with nothing typed, the label
  // stays as given.
  const struct {
    const char* name;
    std::vector<std::string> others;
    std::uint8_t flag;
    bool typed;
    std::string label;
  } cases[] = {
      {"other sites",
       {"b.example", "c.example"},
       0,
       true,
       "v \u2192 Type into \"q\"\nb.example, c.example \u2192 a.example"},
      {"flag only", {}, 1, true, "v \u2192 Type into \"q\"\na.example"},
      {"gone reply", {}, 2, true, "Type into \"q\""},
      {"one site", {}, 0, true, "Type into \"q\""},
      {"not typed", {"b.example"}, 1, false, "Type into \"q\""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.others = c.others;
    rig.flag = c.flag;
    auto tracker = rig.tracker({{"fill", c.typed ? std::optional<std::string>("v") : std::nullopt}});
    // The given label replaces the planned "fill", and category code 5 becomes Type.
    tracker.set_step(0, "Type into \"q\"", 5, State::Confirm);
    EXPECT_EQ(tracker.steps()[0].label, c.label) << c.name;
    EXPECT_EQ(tracker.steps()[0].category, pa::WorkConfirmCategoryV1::Type) << c.name;
  }
  Rig rig;
  auto tracker = rig.tracker({{"x", std::nullopt}});
  // Spaces and line feeds shrink to single spaces before the cut: "Click " is 6 characters, and
  // 113 w's and the ellipsis bring the label to 120.
  tracker.set_step(0, "  Click\n\n" + std::string(200, 'w'), 6, State::Running);
  EXPECT_EQ(tracker.steps()[0].label, "Click " + std::string(113, 'w') + "\u2026");
  EXPECT_EQ(tracker.steps()[0].category, std::nullopt);  // past the six confirm categories
}

}  // namespace
}  // namespace working_state_test
