#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/page_checks_fake.hpp"
#include "nomvel/agentic/agent_protocol/step_acceptance.hpp"
#include "observation/observation_builder.hpp"

namespace step_acceptance_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;
using page_checks_testing::ScriptedPageChecks;

const std::vector<NodeRow> kStepRows{{.role = SemanticRole::Document, .name = "Shop"},
                                     {.role = SemanticRole::Button, .parent = 0, .name = "Buy",
                                      .operations = kOpClick}};

SemanticObservation step_page(std::uint64_t generation = 8) {
  return single_frame_observation(kStepRows, initial_request(7, generation));
}

TurnPageRecord page_record() {
  return TurnPageRecord{.document = page_identity().key, .generation = 3, .tab_counter = 2, .step_counter = 5};
}

StepIdentity step_identity(std::uint64_t sequence) {
  StepIdentity step{.sequence = sequence};
  step.identity[0] = 0x5A;
  step.digest[31] = 0x33;
  return step;
}

DecidedTurn decided(BrowserTool tool, const SemanticObservation& shown) {
  return DecidedTurn{.tool = static_cast<std::uint8_t>(tool),
                     .shown = observation_ack_digest(shown),
                     .page = page_record(),
                     .step = step_identity(4)};
}

// Everything a step check is given, each part changeable by a case.
struct StepInputs {
  SemanticObservation shown = step_page();
  BrowserTool tool = BrowserTool::Act;
  TurnPageRecord page = page_record();
  StepIdentity step = step_identity(5);
  SemanticObservation observation = step_page();
  std::optional<ActTargetSet> given{};
  std::optional<ActTargetSet> kept{};
  std::optional<ExpectedOutcome> expected = ExpectedOutcome{};
  ObservedOutcomes outcomes{};
  ScriptedPageChecks checks{};
};

std::expected<DecidedTurn, std::uint8_t> accept_action(StepInputs in) {
  DecidedTurn turn = decided(in.tool, in.shown);
  turn.act_targets = std::move(in.kept);
  return accept_step_observation(std::move(turn), in.step, in.page, in.observation, SettledPageState{},
                                 std::move(in.given), in.checks);
}

std::expected<DecidedTurn, std::uint8_t> accept_read(StepInputs in) {
  DecidedTurn turn = decided(in.tool, in.shown);
  turn.expected_outcome = in.expected;
  return accept_read_step_observation(std::move(turn), in.step, in.page, in.observation, in.outcomes,
                                      SettledPageState{}, in.checks);
}

using Change = std::function<void(StepInputs&)>;

const Change kOtherPage = [](StepInputs& in) { ++in.page.tab_counter; };
const Change kSameSequence = [](StepInputs& in) { in.step.sequence = 4; };
const Change kOtherStepDigest = [](StepInputs& in) { in.step.digest[0] ^= 1; };
const Change kOtherObservation = [](StepInputs& in) { in.observation = step_page(9); };
const Change kSettledElsewhere = [](StepInputs& in) { in.checks.settled_matches = false; };

TEST(StepAcceptance, AnActionStepIsRefusedAtTheFirstCheckItFails) {
  struct RefusalCase {
    std::string name;
    Change change;
    std::uint8_t code;
  };
  std::vector<RefusalCase> cases;
  for (const BrowserTool tool :
       {BrowserTool::Locate, BrowserTool::Read, BrowserTool::Extract, BrowserTool::Screenshot}) {
    cases.push_back({"a turn that only looked", [tool](StepInputs& in) {
                       in.tool = tool;
                       kOtherPage(in);
                     },
                     4});
  }
  cases.push_back({"another page record", [](StepInputs& in) {
                     kOtherPage(in);
                     kSameSequence(in);
                   },
                   5});
  cases.push_back({"an equal step sequence", [](StepInputs& in) {
                     kSameSequence(in);
                     kOtherObservation(in);
                   },
                   6});
  cases.push_back({"another step digest", kOtherStepDigest, 6});
  cases.push_back({"another acknowledgement", [](StepInputs& in) {
                     kOtherObservation(in);
                     kSettledElsewhere(in);
                   },
                   7});
  cases.push_back({"a settled state of another observation", kSettledElsewhere, 8});
  cases.push_back({"a given set of another observation",
                   [](StepInputs& in) { in.given = target_set_for_observation(step_page(9)); }, 7});
  cases.push_back({"a kept set of another observation",
                   [](StepInputs& in) { in.kept = target_set_for_observation(step_page(9)); }, 7});
  for (const RefusalCase& c : cases) {
    StepInputs in;
    c.change(in);
    const auto result = accept_action(std::move(in));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }
}

TEST(StepAcceptance, AnAcceptedActionStepKeepsTheTargetSetOfItsObservation) {
  {
    StepInputs in;
    ActTargetSet given = target_set_for_observation(in.observation);
    given.effect = 1;
    in.given = given;
    const auto result = accept_action(std::move(in));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->act_targets, given);
  }
  {
    StepInputs in;
    in.tool = BrowserTool::FillForm;
    in.kept = target_set_for_observation(in.observation);
    const auto result = accept_action(std::move(in));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->act_targets);
    EXPECT_TRUE(result->act_targets->carried_forward);
  }
  const auto without = accept_action(StepInputs{});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->act_targets);
}

TEST(StepAcceptance, AReadStepChecksPageStepToolOutcomeObservationAndSettledStateInThatOrder) {
  // Case k breaks checks k, k+1, ...: only the first broken check may answer.
  const std::vector<std::pair<Change, std::uint8_t>> checks{
      {kOtherPage, 5},
      {kSameSequence, 6},
      {[](StepInputs& in) { in.tool = BrowserTool::Act; }, 4},
      {[](StepInputs& in) { in.expected.reset(); }, 0},
      {kOtherObservation, 7},
      {kSettledElsewhere, 8},
  };
  for (std::size_t first = 0; first < checks.size(); ++first) {
    StepInputs in;
    in.tool = BrowserTool::Read;
    for (std::size_t k = first; k < checks.size(); ++k) checks[k].first(in);
    const auto result = accept_read(std::move(in));
    ASSERT_FALSE(result) << first;
    EXPECT_EQ(result.error(), checks[first].second) << first;
  }
}

TEST(StepAcceptance, AReadStepNeedsTheOutcomeItExpected) {
  struct OutcomeCase {
    std::string name;
    std::optional<ExpectedOutcome> expected;
    ObservedOutcomes observed;
    bool accepted;
  };
  const std::vector<OutcomeCase> cases{
      {"no outcome expected and none seen", ExpectedOutcome{}, {0, 0}, true},
      {"no outcome expected and none seen, others pending", ExpectedOutcome{}, {0, 2}, true},
      {"no record", std::nullopt, {0, 0}, false},
      {"an outcome seen where none was expected", ExpectedOutcome{}, {3, 0}, false},
      {"the expected outcome", ExpectedOutcome{.number = 3}, {3, 0}, true},
      {"the expected outcome with others pending", ExpectedOutcome{.number = 3}, {3, 1}, false},
      {"another outcome", ExpectedOutcome{.number = 3}, {4, 0}, false},
      {"no outcome where one was expected", ExpectedOutcome{.number = 3}, {0, 0}, false},
  };
  for (const OutcomeCase& c : cases) {
    StepInputs in;
    in.tool = BrowserTool::Read;
    in.expected = c.expected;
    in.outcomes = c.observed;
    const auto result = accept_read(std::move(in));
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!c.accepted && !result) EXPECT_EQ(result.error(), 0) << c.name;
  }
}

// A navigation from a shop's product page, answered by the shop's top page in a fresh navigation of the same frame.
struct NavigationInputs {
  NavigationStepRecord step{};
  TurnPageRecord page = page_record();
  SemanticObservation observation{};
  SettledPageState settled{};
  std::optional<ActTargetSet> given{};
  ScriptedPageChecks checks{};

  NavigationInputs() {
    const PageContextIdentity landed = page_identity(kTopFrameNumber, "https://shop.example.net/");
    auto partial = bind_observation_to_context(initial_request(7, 8), read_frame(landed, 7, 8, kStepRows));
    EXPECT_TRUE(partial);
    observation = assembled(std::move(*partial));
    step.page = page_record();
    step.document = landed.key;
    step.document.ids[1][0] ^= 1;  // the navigation the step left
    step.generation = 5;
    step.frame = observation_frame_identity(observation);
    step.url = "https://shop.example.net/shoes/red?size=9";
    settled = SettledPageState{.key = landed.key, .generation = 8, .frame = step.frame};
  }
};

std::uint8_t accept_navigation(const NavigationInputs& in) {
  return accept_navigation_step(in.step, in.page, in.observation, in.settled, in.given ? &*in.given : nullptr,
                                in.checks);
}

TEST(StepAcceptance, ANavigationStepIsAcceptedOnlyWhenEveryConditionHolds) {
  struct NavigationCase {
    std::string name;
    std::function<void(NavigationInputs&)> change;
    std::uint8_t code;
  };
  const std::vector<NavigationCase> cases{
      {"the shop's top page", [](NavigationInputs&) {}, 10},
      {"the same target set given and carried",
       [](NavigationInputs& in) {
         in.step.act_targets = target_set_for_observation(in.observation);
         in.given = in.step.act_targets;
       },
       10},
      {"a target set carried but none given",
       [](NavigationInputs& in) { in.step.act_targets = target_set_for_observation(in.observation); }, 7},
      {"a given set of another observation",
       [](NavigationInputs& in) { in.given = target_set_for_observation(step_page(9)); }, 7},
      {"another page", [](NavigationInputs& in) { ++in.page.step_counter; }, 5},
      {"a settled state not newer than the step", [](NavigationInputs& in) { in.settled.generation = 5; }, 6},
      {"a settled state of another context", [](NavigationInputs& in) { in.settled.key.ids[0][1] ^= 1; }, 6},
      {"a step address without a web origin", [](NavigationInputs& in) { in.step.url = "about:blank"; }, 0},
      {"a step address with a user name", [](NavigationInputs& in) { in.step.url = "https://a@shop.example.net/"; },
       0},
      {"a navigation the policy refuses",
       [](NavigationInputs& in) { in.checks.policy_refuses_from.insert(in.step.url); }, 7},
      {"a way back the policy refuses",
       [](NavigationInputs& in) { in.checks.policy_refuses_from.insert("https://shop.example.net/"); }, 7},
      {"an observation of the navigation the step left",
       [](NavigationInputs& in) { in.step.document.ids[1] = in.observation.header.context.ids[1]; }, 7},
      {"an observation of two frames",
       [](NavigationInputs& in) { in.observation.snapshot.frames.push_back(in.observation.snapshot.frames[0]); },
       7},
      {"another frame in the settled state", [](NavigationInputs& in) { in.settled.frame.frame_number = 2; }, 7},
      {"another frame in the step", [](NavigationInputs& in) { in.step.frame.frame[0] ^= 1; }, 7},
      {"a settled state of another navigation", [](NavigationInputs& in) { in.settled.key.ids[1][0] ^= 1; }, 7},
      {"a settled state older than the observation", [](NavigationInputs& in) { in.settled.generation = 7; }, 7},
      {"a page other than the step's site root",
       [](NavigationInputs& in) { in.step.url = "https://pay.example.org/checkout"; }, 7},
      {"another page that passes the text check",
       [](NavigationInputs& in) {
         in.step.url = "https://pay.example.org/checkout";
         in.checks.text_check = true;
       },
       10},
  };
  for (const NavigationCase& c : cases) {
    NavigationInputs in;
    c.change(in);
    EXPECT_EQ(accept_navigation(in), c.code) << c.name;
  }
}

TEST(StepAcceptance, AFinishedStepJoinsTheHistory) {
  const SemanticObservation page = step_page();
  DecidedTurn turn = decided(BrowserTool::Act, page);
  turn = append_step_record(std::move(turn), StepRecord{.recorded = observation_ack_digest(page), .text = "clicked"});
  turn = append_step_record(std::move(turn), StepRecord{.text = "scrolled"});
  ASSERT_EQ(turn.step_history.size(), 2u);
  EXPECT_EQ(turn.step_history[0].text, "clicked");
  EXPECT_EQ(turn.step_history[1].text, "scrolled");
}

}  // namespace step_acceptance_test
